/*
 * Maps how a web authentication ended to one Result; code 1 from another error domain counts as
 * failure, not cancellation.
 */
#include "completion.h"

namespace orvel::signin {

Result completionResult(const Completion& completion) {
  if (completion.callbackUrl) return urlResult(*completion.callbackUrl);
  if (completion.error && completion.error->domain == kWebAuthenticationErrorDomain &&
      completion.error->code == kCanceledLogin) {
    return cancelledResult();
  }
  return errorResult(kAuthenticationFailed);
}

}  // namespace orvel::signin
