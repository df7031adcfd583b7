#pragma once

#include <string_view>

namespace kavu::platform {

// User names: 1 to 20 characters; group names: 1 to 256. Neither holds a control character,
// a tab or any of " / \ [ ] : ; | = , + * ? < > @, nor starts or ends with a blank, nor is made
// of dots only. The excluded characters keep names usable in the store's comma lists and in
// "DOMAIN-group" and "DOMAIN\user" forms.
bool IsValidUserName(std::string_view name);
bool IsValidGroupName(std::string_view name);

// Domain names: 1 to 15 letters, digits, "-" or "_" (they also name the domain's file).
bool IsValidDomainName(std::string_view name);

}  // namespace kavu::platform
