/*
 * Reads a catalog's JSON text through nlohmann's SAX interface, so members come out in written
 * order and duplicate keys are kept. CatalogHandler accepts one top-level object whose values are
 * strings. At the first other event it stops the parse and records a message naming the offending
 * key. read_catalog_members rejects a byte-order mark, runs the parse in strict mode with comments
 * refused, and returns either the members or that message.
 */
#include "catalog_json.hpp"

#include <nlohmann/json.hpp>

namespace vornix::i18n::detail {
namespace {

// Accepts one flat object of strings; records why the first other event is refused.
class CatalogHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  CatalogMembers members;
  std::string error;

  bool start_object(std::size_t) override {
    // Post-increment: only the first, top-level object is allowed, and any nested object is
    // refused.
    if (depth_++ == 0) return true;
    return refuse("a value that is an object");
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    // The key is kept until its value arrives, for the member and for error messages.
    key_ = name;
    return true;
  }
  bool string(string_t& value) override {
    // A bare string at top level is not an object.
    if (depth_ == 0) return refuse("a string instead of an object");
    members.emplace_back(key_, value);
    return true;
  }
  bool null() override { return refuse("a value that is null"); }
  bool boolean(bool) override { return refuse("a value that is true or false"); }
  bool number_integer(number_integer_t) override { return refuse("a value that is a number"); }
  bool number_unsigned(number_unsigned_t) override { return refuse("a value that is a number"); }
  bool number_float(number_float_t, const string_t&) override {
    return refuse("a value that is a number");
  }
  bool binary(binary_t&) override { return refuse("a binary value"); }
  bool start_array(std::size_t) override { return refuse("a value that is an array"); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Keeps an earlier message, so a recorded refusal is not overwritten.
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  bool refuse(std::string_view what) {
    if (depth_ == 0) {
      // Depth 0 covers top-level values such as null, numbers or arrays.
      error = "the text is not one JSON object";
    } else {
      // For example, {"a":1} gives: key "a" has a value that is a number, not a string.
      error = "key \"" + key_ + "\" has " + std::string(what) + ", not a string";
    }
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

std::expected<CatalogMembers, std::string> read_catalog_members(std::string_view json) {
  // nlohmann skips a leading byte-order mark; a catalog may not start with one.
  if (json.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("the text starts with a byte-order mark");
  CatalogHandler handler;
  // Strict mode (true) refuses anything but whitespace after the object. The final false makes
  // comments a parse error.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &handler,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    // A generic text is used when no callback recorded a message.
    return std::unexpected(handler.error.empty() ? std::string("not a JSON object")
                                                 : handler.error);
  }
  return std::move(handler.members);
}

}  // namespace vornix::i18n::detail
