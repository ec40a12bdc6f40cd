// Records shared by every model request: chat messages with images, the provider and model of a
// call, request capture, and the small endpoint, header and label helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::llm {

struct ImageData {
  std::string Base64;     // "base64": standard Base64, or a whole data URL
  std::string MediaType;  // "mediaType": empty means image/png
};

struct Message {
  std::string Role;               // "role"
  std::string Content;            // "content"
  std::vector<ImageData> Images;  // "images", left out when empty
};

struct Provider {
  std::string ID;       // "id"
  std::string Name;     // "name"
  std::string Kind;     // "kind"
  std::string BaseURL;  // "baseUrl"
  std::string APIKey;   // "apiKey"
};

struct Model {
  std::string ID;          // "id"
  std::string Name;        // "name"
  std::string ProviderID;  // "providerId"
  std::string ModelID;     // "modelId": the only field that is sent
};

void to_json(nlohmann::json& j, const ImageData& v);
void from_json(const nlohmann::json& j, ImageData& v);
void to_json(nlohmann::json& j, const Message& v);
void from_json(const nlohmann::json& j, Message& v);
void to_json(nlohmann::json& j, const Provider& v);
void from_json(const nlohmann::json& j, Provider& v);
void to_json(nlohmann::json& j, const Model& v);
void from_json(const nlohmann::json& j, Model& v);

// One captured outgoing chat request.
struct RequestCapture {
  std::string PayloadJSON;                           // "payloadJson"
  int64_t PayloadBytes = 0;                          // "payloadBytes"
  std::chrono::system_clock::time_point CapturedAt;  // "capturedAt"
  std::string Model;                                 // "model"
  std::string Label;                                 // "label"
};
std::string RequestCaptureJSON(const RequestCapture& c);

using RequestCaptureFunc = std::function<void(const RequestCapture&)>;

// Installs a capture function for every chat request made on this thread while the scope lives
// (the thread that calls Chat or ChatWithTools is the one that sends). Scopes nest.
class WithRequestCapture {
 public:
  explicit WithRequestCapture(RequestCaptureFunc fn);
  ~WithRequestCapture();
  WithRequestCapture(const WithRequestCapture&) = delete;
  WithRequestCapture& operator=(const WithRequestCapture&) = delete;

 private:
  RequestCaptureFunc prev_;
};

}  // namespace tessivane::llm
