/*
 * Packs the three host constants into AllowedHosts, in its field order.
 */
#include "allow_list.h"
#include "signin_hosts.h"

namespace orvel::signin {

AllowedHosts builtInHosts() {
  return AllowedHosts{kGoogleAccountsHost, kProductionBackendHost, kStagingBackendHost};
}

}  // namespace orvel::signin
