/*
 * Runs openssl through one shell command to make a CA, a key and a leaf signed by that CA, then
 * reads the files back as an Artifact.
 */
#include "backend/internal/deployment/testing/certificate_set.h"

#include "backend/internal/testsupport/testsupport.h"

namespace kelpo::deployment::testing {

Artifact MakeCertificateSet(const std::string& dir) {
  using testsupport::ReadAll;
  const auto made = testsupport::RunShell(
      "(cd " + testsupport::Quote(dir) + " && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 "
      "-subj '/CN=Kelpo Test CA' && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out leaf.csr "
      "-subj /CN=a.example.com && "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 30 && "
      "cat cert.pem ca.pem > fullchain.pem) >/dev/null 2>&1");
  // The steps are chained with &&, so a failure in one of them ends here with an empty Artifact.
  if (made.exit_code != 0) return Artifact{};
  // fullchain.pem has the leaf before the CA, the order a TLS server needs.
  return Artifact{ReadAll(dir + "/cert.pem"), ReadAll(dir + "/fullchain.pem"), ReadAll(dir + "/key.pem")};
}

}  // namespace kelpo::deployment::testing
