/*
 * Turns a usage report into JSON, posts it once and maps the answer's status to an error. Save
 * takes the body from the saveable, adds headers and the environment's proxy, and hands the
 * request to post. A failure before an answer arrives leaves the response absent, while an error
 * decoded from an answer is returned together with that answer.
 */
#include "cmd/korvand-meta/usage-client/client.h"

#include "pkg/httpx/client.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace korvand::cmd::korvand_meta::usage_client {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// {"error": message}: the error's text is the message.
Error simpleError(const std::string& body) {
  auto json = jsonio::parse(body);
  if (!json) return json.error();
  std::string message;
  if (Error err = jsonio::read(*json, "error", message)) return err;
  return Error::message(std::move(message));
}

// {"errors": {field: [messages]}}: the error's text is the body's JSON form.
Error validationErrors(const std::string& body) {
  auto json = jsonio::parse(body);
  if (!json) return json.error();
  // A field's list as the body gave it; null stays null.
  std::map<std::string, std::optional<std::vector<std::string>>> fields;
  bool present = false;
  // A missing or null "errors" leaves `present` false and is written back as null, while an empty
  // object is written as {}.
  if (const jsonio::Json* errors = jsonio::find(*json, "errors"); errors != nullptr && !errors->is_null()) {
    if (!errors->is_object()) return Error::message("json: cannot unmarshal errors: want an object");
    present = true;
    for (const auto& [field, messages] : errors->items()) {
      // Made before the null check so that the field keeps its key: {"os":null} gives an entry
      // without a list, written back as null.
      auto& list = fields[field];
      if (messages.is_null()) continue;
      list.emplace();
      if (Error err = jsonio::read(*errors, field, *list)) return err;
    }
  }
  jsonio::Writer w;
  w.beginObject().key("errors");
  if (!present) {
    w.null();
  } else {
    w.beginObject();
    // The map hands the fields out in key order, so {"z":["1","2"],"a":[]} comes out with "a"
    // first.
    for (const auto& [field, messages] : fields) {
      w.key(field);
      if (!messages) {
        w.null();
        continue;
      }
      w.beginArray();
      for (const std::string& m : *messages) w.string(m);
      w.endArray();
    }
    w.endObject();
  }
  w.endObject();
  return Error::message(w.take());
}

}  // namespace

Result<std::string> Usage::MarshalJSON() const {
  jsonio::Writer w;
  if (w.beginArrayOrNull(Data.empty())) {
    for (const UsageData& data : Data) {
      w.beginObject().key("tags");
      if (!data.Tags) {
        w.null();
      } else {
        w.beginObject();
        for (const auto& [k, v] : *data.Tags) w.key(k).string(v);
        w.endObject();
      }
      w.key("values").beginObject();
      for (const auto& [k, v] : data.Values) {
        w.key(k);
        if (const auto* text = std::get_if<std::string>(&v)) {
          w.string(*text);
        } else {
          w.integer(std::get<int64_t>(v));
        }
      }
      w.endObject().endObject();
    }
    w.endArray();
  }
  // Asked once after the last write, before the text is taken.
  if (w.error()) return fail(w.error());
  return w.take();
}

SaveResult Client::Save(const Saveable& saveable, const sync::SignalPtr& cancel) const {
  auto body = saveable.MarshalJSON();
  if (!body) return {std::nullopt, body.error()};
  PostRequest request{URL + "/api/v1" + saveable.Path(), std::move(*body), {{"Content-Type", "application/json"}}, ""};
  if (!Token.empty()) request.headers.emplace_back("X-Authorization", Token);
  // The proxy is chosen from the full URL, so the request has to be built first.
  request.proxy = httpx::proxyFromEnvironment(request.url);
  auto response = post(request, Timeouts{30 * kSecond, 10 * kSecond, 60 * kSecond}, cancel, IO);
  if (!response) return {std::nullopt, response.error()};
  switch (response->status) {
    case 401:
    case 404:
    case 500: {
      // Decoded before the return, which moves the response and its body away.
      Error err = simpleError(response->body);
      return {std::move(*response), err};
    }
    case 422: {
      Error err = validationErrors(response->body);
      return {std::move(*response), err};
    }
    // A 302 ends here as a success too, since post does not follow redirects.
    default: return {std::move(*response), Error{}};
  }
}

}  // namespace korvand::cmd::korvand_meta::usage_client
