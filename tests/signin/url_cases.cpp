/*
 * Builds the table of start URLs that two tests share. The rules test compares the scheme chosen
 * for each row with the row's own. The differential test judges the rows as well and takes the
 * accepted ones as seeds for thousands of edited URLs. A row added to the accepted group therefore
 * also widens the generated set, and that group must not become empty, because the random edits
 * pick from it.
 */
#include "url_cases.h"

#include "signin_hosts.h"

namespace orvel::signin::test {

// Most refused rows change one thing in an accepted URL and keep a provider that would otherwise
// fit, so that the change itself is what must cause the refusal. The last group does the reverse:
// it pairs well-formed URLs with a provider, host or path from another row. Queries are free in
// content, so "@evil.example" after the question mark passes, but a backslash, a raw non-ASCII
// byte or a broken percent escape there does not.
std::vector<UrlCase> urlCases() {
  // The origins end without a slash and the paths start with one, so they join directly. Adding a
  // further "/" between them gives the doubled slash of one refused row. Rows that alter the host
  // itself spell it out, because the change falls inside the name.
  const std::string google = std::string("https://") + kGoogleAccountsHost;
  const std::string production = std::string("https://") + kProductionBackendHost;
  // Native and apple starts are accepted on both the production and the staging host, but not on
  // the Google host.
  const std::string staging = std::string("https://") + kStagingBackendHost;
  const std::string auth = "/o/oauth2/v2/auth";
  const std::string native = "/api/account/native-signin/start";
  const std::string apple = "/api/account/apple/desktop/start";
  // Google and native sign-ins share this callback scheme, while apple has the other one. Matching
  // an apple URL to the wrong row would thus send the callback to a different scheme.
  const std::string zerod = "com.orvelhq.zerod.signin";
  const std::string rirav = "com.orvelhq.rirav.signin";
  // Becomes an empty scheme in the row, which the tests compare with the check's refusal. Some
  // literals below are split after a byte escape because a hex escape takes in every hex digit
  // that follows: joined to "evil", \x82 would swallow the e. The NUL byte is added as a
  // one-character string, since a literal converted to a string would end there.
  const std::nullopt_t refused = std::nullopt;
  return {
      // Accepted.
      {google + auth, "google", zerod},
      {google + auth + "?client_id=a&redirect_uri=com.orvelhq.zerod.signin:/cb&scope=a%20b",
       "google", zerod},
      {google + auth + "?", "google", zerod},
      {google + auth + "?a=@evil.example/&b=..%2F", "google", zerod},
      {production + native, "native", zerod},
      {staging + native + "?state=s", "native", zerod},
      {production + apple, "apple", rirav},
      {staging + apple, "apple", rirav},
      // Scheme.
      {"http://accounts.google.com" + auth, "google", refused},
      {"HTTPS://accounts.google.com" + auth, "google", refused},
      {"Https://accounts.google.com" + auth, "google", refused},
      {"wss://accounts.google.com" + auth, "google", refused},
      {"//accounts.google.com" + auth, "google", refused},
      // User, password, port, fragment.
      {"https://user@accounts.google.com" + auth, "google", refused},
      {"https://:pw@accounts.google.com" + auth, "google", refused},
      {"https://@accounts.google.com" + auth, "google", refused},
      {"https://evil.example@accounts.google.com" + auth, "google", refused},
      {"https://a@b@accounts.google.com" + auth, "google", refused},
      {"https://accounts.google.com@evil.example" + auth, "google", refused},
      {"https://accounts.google.com:443" + auth, "google", refused},
      {"https://accounts.google.com:" + auth, "google", refused},
      {"https://accounts.google.com:8443" + auth, "google", refused},
      {google + auth + "#", "google", refused},
      {google + auth + "#x", "google", refused},
      {google + auth + "?a=b#c", "google", refused},
      // Backslashes, which a browser reads as slashes.
      {"https://accounts.google.com\\@evil.example" + auth, "google", refused},
      {"https://evil.example\\@accounts.google.com" + auth, "google", refused},
      {"https:\\\\accounts.google.com" + auth, "google", refused},
      {"https://accounts.google.com\\o\\oauth2\\v2\\auth", "google", refused},
      {"https://accounts.google.com/o/oauth2/v2\\auth", "google", refused},
      {google + auth + "?a=\\", "google", refused},
      // Tabs, line breaks, controls, spaces and non-ASCII, which a browser strips or maps.
      {"https://accounts.goo\tgle.com" + auth, "google", refused},
      {"https://accounts.google.com/o/oauth2/v2/au\nth", "google", refused},
      {"https://accounts.google.com/o/oauth2/v2/au\rth", "google", refused},
      {" " + google + auth, "google", refused},
      {google + auth + " ", "google", refused},
      {"\x01" + google + auth, "google", refused},
      {google + auth + "\x1f", "google", refused},
      {google + auth + "\x7f", "google", refused},
      {google + std::string(1, '\0') + auth, "google", refused},
      {"https://accounts.google.com\xE3\x80\x82"
       "evil.example" +
           auth,
       "google", refused},
      {"https://\xD0\xB0"
       "ccounts.google.com" +
           auth,
       "google", refused},
      {"https://accounts.google.com\xEF\xBC\x8F"
       "o/oauth2/v2/auth",
       "google", refused},
      {google + auth + "?q=\xC3\xA9", "google", refused},
      // Percent-encoded hosts and paths, dot segments.
      {"https://accounts%2Egoogle.com" + auth, "google", refused},
      {"https://%61ccounts.google.com" + auth, "google", refused},
      {google + "/o/oauth2/v2/%61uth", "google", refused},
      {google + "/o/oauth2/v2/auth%2F", "google", refused},
      {google + "/o/oauth2/v2/./auth", "google", refused},
      {google + "/o/oauth2/v2/x/../auth", "google", refused},
      {google + "/o/oauth2/v2/x/%2e%2e/auth", "google", refused},
      {google + "/o/oauth2/v2/x/.%2E/auth", "google", refused},
      {google + "/./o/oauth2/v2/auth", "google", refused},
      {google + "/../o/oauth2/v2/auth", "google", refused},
      {google + auth + "?a=%zz", "google", refused},
      // Host spellings.
      {"https://ACCOUNTS.GOOGLE.COM" + auth, "google", refused},
      {"https://Accounts.google.com" + auth, "google", refused},
      {"https://accounts.google.com." + auth, "google", refused},
      {"https://accounts.google.com.evil.example" + auth, "google", refused},
      {"https://evil.example/accounts.google.com" + auth, "google", refused},
      {"https://evil.example?@accounts.google.com" + auth, "google", refused},
      {"https://evil.example#@accounts.google.com" + auth, "google", refused},
      {"https://[::1]" + auth, "google", refused},
      {"https://127.0.0.1" + auth, "google", refused},
      {"https://0x7f.1" + auth, "google", refused},
      // Empty or missing hosts, which a browser may fill from the path.
      {"https://" + auth, "google", refused},
      {"https:///accounts.google.com" + auth, "google", refused},
      {"https:/accounts.google.com" + auth, "google", refused},
      {"https:accounts.google.com" + auth, "google", refused},
      {"https:" + auth, "google", refused},
      {"https:///api/account/native-signin/start", "native", refused},
      {"https:" + native, "native", refused},
      // Paths.
      {google, "google", refused},
      {google + "/", "google", refused},
      {google + auth + "/", "google", refused},
      {google + "/" + auth, "google", refused},
      {google + "/o//oauth2/v2/auth", "google", refused},
      {google + "/O/oauth2/v2/auth", "google", refused},
      {google + auth + ";x", "google", refused},
      {google + auth + "x", "google", refused},
      // Rows belong to their own provider.
      {google + auth, "native", refused},
      {google + auth, "apple", refused},
      {production + native, "google", refused},
      {production + auth, "google", refused},
      {production + native, "apple", refused},
      {staging + apple, "native", refused},
      {google + native, "native", refused},
      {google + apple, "apple", refused},
      {google + auth, "Google", refused},
      {google + auth, "GOOGLE", refused},
      {google + auth, "", refused},
      {google + auth, "google ", refused},
      {production + native, "Native", refused},
      {production + apple, "APPLE", refused},
  };
}

}  // namespace orvel::signin::test
