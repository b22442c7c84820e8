// The bridge's JSON view of a call: the arguments as the page sent them (a JSON record, or raw
// bytes in its place) and the answer as the JSON value that goes back. The host's own operations
// read and answer through it; the program's commands use the plain surface of ipc.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc.h"

namespace host {

using Json = nlohmann::json;

// Raw bytes sent in place of a JSON argument record.
struct BytesPayload {
  std::vector<uint8_t> bytes;
};

using Payload = std::variant<Json, BytesPayload>;

// An answer as it goes back to the page.
using JsonAnswer = std::expected<Json, std::string>;

struct CallState {
  std::string command;
  Payload payload;
  Window* window = nullptr;
  std::optional<JsonAnswer> answer;
  bool deferred = false;
  // Where an answer goes that comes after the handler has returned (set by the bridge).
  std::function<void(const JsonAnswer&)> late;
};

Invocation make_invocation(std::string command, Payload payload, Window* window);

inline const Payload& payload_of(const Invocation& call) { return call.state().payload; }
// The call's answer once it has one.
inline const std::optional<JsonAnswer>& answer_of(const Invocation& call) { return call.state().answer; }
// Answers with any JSON value; a call settles once.
void resolve_json(Invocation& call, Json value);

Json to_json(const Value& value);

}  // namespace host
