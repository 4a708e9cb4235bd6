#pragma once
// The Prometheus text exposition format (version 0.0.4): families with their help and
// type, samples with escaped label values.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::prom {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

class Text {
 public:
  // Starts a family; its samples follow. type: "counter", "gauge", "histogram", "summary".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  // A histogram's buckets (counts per upper bound, not cumulative; the last bound is
  // followed by +Inf = count), its sum and its count.
  void histogram(std::string_view name, const std::vector<double>& bounds, const std::vector<uint64_t>& counts,
                 double sum, uint64_t count);

  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

std::string escapeLabel(std::string_view v);
// Shortest exact text of a number; NaN and infinities as the format spells them.
std::string number(double v);

}  // namespace tarvo::prom
