#pragma once

#include <filesystem>
#include <string>

#include "platform/machine/machine.h"

namespace kavu::platform {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM, readable by all
  std::filesystem::path private_key;  // PEM, mode 0600: the administrator only
};

// The machine's own TLS certificate for RDP, in <system32>/termsrv: a self-signed RSA-2048
// certificate for the machine's name, made on the first call and kept after. A key whose mode
// lets anyone but its owner read it is refused rather than used.
bool EnsureServerCertificate(const Machine& machine, CertificateFiles* files, std::string* error);

}  // namespace kavu::platform
