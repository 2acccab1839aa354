// The page bridge: calls posted by the page API script to the WebKit message handler, handed to
// the core with the calling window and whether its page is one of the asset provider; replies
// and events written back into the page that asked.

#include <regex>

#include "gtk_backend.hpp"
#include "vornix/base/escape.hpp"

namespace vornix_shell::gtk {

const char* const kMessageHandler = "__vornix_shell";

namespace {

// Page calls larger than this are refused unread.
constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Page calls nested deeper than this (arrays and objects, the request itself included) are
// refused before anything walks them: writing JSON out, comparing or copying it recurses.
constexpr int kMaxRequestNesting = 64;

// The page's value of a JSON text, parsed by the page from the very text the program wrote (its
// key order and characters kept; a "__proto__" key stays a key).
std::string js_value(std::string_view json_text) { return "JSON.parse(" + vornix_base::quote_script_string(json_text) + ")"; }

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The request, read without recursion; its parts nested deeper than the limit are left out
// and `too_deep` is set.
nlohmann::json parse_request(std::string_view text, bool& too_deep) {
  too_deep = false;
  return nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // `depth` counts the containers around the one that opens.
        if (opens && depth >= kMaxRequestNesting) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
}

}  // namespace

ScriptMessageHandler::ScriptMessageHandler(WebKitUserContentManager* content) {
  if (webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
    content_ = content;
  }
}

ScriptMessageHandler::~ScriptMessageHandler() {
  if (content_ != nullptr) {
    webkit_user_content_manager_unregister_script_message_handler(content_, kMessageHandler);
  }
}

void GtkBackend::on_page_message(WindowEntry& entry, WebKitJavascriptResult* result) {
  if (released_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;  // not from the bridge
  GCharPtr owned(jsc_value_to_string(value));
  const std::string_view text = owned ? owned.get() : "";

  // Without a call id there is nobody to answer; with one, every fault gets an error reply.
  if (text.size() > kMaxRequestBytes) {
    static const std::regex id_prefix(R"(^\{"id":(\d{1,15}),)");
    std::cmatch match;
    const std::string head(text.substr(0, 40));
    if (std::regex_search(head.c_str(), match, id_prefix)) {
      make_page_reply(entry, std::stoull(match[1].str())).reject("the request is too large");
    }
    return;
  }
  bool too_deep = false;
  nlohmann::json request = parse_request(text, too_deep);
  if (request.is_discarded() || !request.is_object()) return;
  const auto id = request.find("id");
  if (id == request.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) return;
  Reply reply = make_page_reply(entry, id->get<std::uint64_t>());
  if (too_deep) {
    reply.reject("the request is nested more than " + std::to_string(kMaxRequestNesting) +
                 " levels deep");
    return;
  }
  const auto command = request.find("cmd");
  if (command == request.end() || !command->is_string()) {
    reply.reject("the request names no command");
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (const auto found = request.find("args"); found != request.end()) args = std::move(*found);
  core_->invoke(Invoke{command->get<std::string>(), entry.label, std::move(args)}, entry.asset_page,
                std::move(reply));
}

Reply GtkBackend::make_page_reply(const WindowEntry& entry, std::uint64_t call) {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  return detail::make_reply([weak, label = entry.label, page = entry.page,
                             call](std::expected<std::string, std::string> answer) {
    // Replies may come from any thread; the view is touched on the main thread only.
    post_idle([weak, label, page, call, answer = std::move(answer)]() mutable {
      auto self = weak.lock();
      if (!self || self->released_) return;
      self->reply_to(label, page, call, std::move(answer));
    });
  });
}

void GtkBackend::reply_to(const std::string& label, std::uint64_t page, std::uint64_t call,
                          std::expected<std::string, std::string> answer) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr || entry->page != page) return;  // the page that asked is gone
  std::string script = "window.__SHELL__&&window.__SHELL__.__reply(";
  script.append(std::to_string(call));
  if (answer) {
    script.append(",true,");
    script.append(js_value(*answer));
  } else {
    script.append(",false,");
    script.append(vornix_base::quote_script_string(answer.error()));
  }
  script.append(");");
  evaluate(entry->view.get(), script);
}

std::expected<void, Error> GtkBackend::deliver_event(std::string_view label, std::string_view event,
                                                     const std::vector<std::uint64_t>& ids,
                                                     const std::string& payload) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  std::string list;
  for (const auto id : ids) {
    if (!list.empty()) list.push_back(',');
    list.append(std::to_string(id));
  }
  const std::string script =
      "window.__SHELL__&&window.__SHELL__.__dispatch([" + list + "],{event:" + vornix_base::quote_script_string(event) +
      ",payload:" + js_value(payload) + "});";
  evaluate(entry->view.get(), script);
  return {};
}

}  // namespace vornix_shell::gtk
