#pragma once

#include <chrono>

#include "allow_list.h"
#include "result.h"
#include "signin_platform.h"

namespace orvel::signin {

// A sign-in that nothing ends otherwise is cancelled this long after it was armed.
inline constexpr std::chrono::milliseconds kSignInTimeOut = std::chrono::seconds(300);

// The sign-in agent: takes one request, runs one web authentication toward an allow-listed
// URL and writes exactly one result line. Lives for the whole process, so the platform's
// callbacks, which hold it by reference, always find it.
class GoogleAuthentication {
 public:
  GoogleAuthentication(SigninPlatform& platform, AllowedHosts hosts);
  GoogleAuthentication(const GoogleAuthentication&) = delete;
  GoogleAuthentication& operator=(const GoogleAuthentication&) = delete;
  ~GoogleAuthentication();

  // The main loop's first callback: reads and checks the request, then arms and starts the
  // web authentication, or finishes at once.
  void applicationDidFinishLaunching();

 private:
  void arm(const std::string& url, const std::string& callbackScheme);
  // Writes the first result it is given and ends the application; later calls do nothing.
  void finish(const Result& result);

  SigninPlatform& platform_;
  const AllowedHosts hosts_;
  bool session = false;
  bool finished = false;
};

}  // namespace orvel::signin
