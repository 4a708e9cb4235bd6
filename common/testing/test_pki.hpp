#pragma once
// Throw-away certificates for TLS tests, made with the openssl command-line tool in a
// temporary directory: a CA, a server certificate for 127.0.0.1 (and one on P-384), one
// without any IP, a client certificate from the CA and one from an unrelated CA.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/testing/temp_dir.hpp"

namespace tarvo::testing {

class TestPki {
 public:
  TestPki() {
    makeCa("ca");
    makeCa("otherca");
    makeLeaf("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth");
    makeLeaf("noip", "ca", "subjectAltName=DNS:somewhere.example\nextendedKeyUsage=serverAuth");
    makeLeaf("client", "ca", "extendedKeyUsage=clientAuth");
    makeLeaf("strayclient", "otherca", "extendedKeyUsage=clientAuth");
    makeLeaf("server384", "ca", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth", "P-384");
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string crt(const std::string& name) const { return path(name + ".crt"); }
  std::string key(const std::string& name) const { return path(name + ".key"); }

  TempDir tmp{"tarvo-pki"};
  std::string dir = tmp.path();

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("command failed: " + cmd);
  }
  void makeCa(const std::string& n) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
        n + "' -keyout " + key(n) + " -out " + crt(n));
  }
  void makeLeaf(const std::string& n, const std::string& ca, const std::string& ext,
                const std::string& curve = "P-256") {
    std::string extFile = path(n + ".ext");
    std::ofstream(extFile) << ext << "\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:" + curve + " -nodes -subj '/CN=" + n +
        "' -keyout " + key(n) + " -out " + path(n + ".csr"));
    run("openssl x509 -req -days 2 -in " + path(n + ".csr") + " -CA " + crt(ca) + " -CAkey " +
        key(ca) + " -CAcreateserial -extfile " + extFile + " -out " + crt(n));
  }
};

}  // namespace tarvo::testing
