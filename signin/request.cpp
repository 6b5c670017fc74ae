/*
 * Turns one request line into a map of string members, or into nothing. parseRequest runs a SAX
 * parse whose callbacks fill its local map as events arrive and return false to stop at the first
 * unwanted one. The map is handed out only after the whole line has passed.
 */
#include "request.h"

#include <cstddef>
#include <nlohmann/json.hpp>

namespace orvel::signin {

namespace {

// Accepts exactly one flat object of strings; any other event stops the parse.
class FlatStringObject final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit FlatStringObject(RequestMembers& members) : members_(members) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }

  bool start_object(std::size_t) override {
    // Refuses nesting: {"a":{}} stops at the inner brace.
    if (opened_) return false;
    opened_ = true;
    return true;
  }
  bool end_object() override {
    closed_ = true;
    return true;
  }
  bool key(string_t& name) override {
    // A repeated name fails the whole request, so {"url":"a","url":"b"} yields nothing rather than
    // one of the two values.
    if (members_.count(name) != 0) return false;
    key_ = name;
    return true;
  }
  bool string(string_t& value) override {
    // A bare "a" is valid JSON too and arrives here with no object opened.
    if (!opened_ || closed_) return false;
    members_.emplace(std::move(key_), std::move(value));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

  bool complete() const { return opened_ && closed_; }

 private:
  RequestMembers& members_;
  std::string key_;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace

std::optional<RequestMembers> parseRequest(std::string_view line) {
  // The JSON reader takes a zero byte for the end of its input; JSON allows none anywhere.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  RequestMembers members;
  FlatStringObject reader(members);
  // Strict parsing also refuses anything but whitespace after the closing brace, such as {} {}.
  const bool parsed = nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || !reader.complete()) return std::nullopt;
  return members;
}

}  // namespace orvel::signin
