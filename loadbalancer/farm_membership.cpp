#include "loadbalancer/farm_membership.h"

namespace kavu::loadbalancer {

// Placeholders until farm membership lands: no change is made and no logon is valid.
void AddServer(const CommandContext&, std::string_view, std::string& reply) { reply = "NOK"; }

void DelServer(const CommandContext&, std::string_view, std::string& reply) { reply = "NOK"; }

void VerifyUser(const CommandContext&, std::string_view, std::string& reply) { reply = "0"; }

}  // namespace kavu::loadbalancer
