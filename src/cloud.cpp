#include "cloud.hpp"

#include <mutex>

#include <fmt/format.h>

#include "build_settings.hpp"

namespace kestrimond {

namespace {

std::mutex base_mutex;
std::string& base_value()
{
    static std::string base(build_settings::cloud_base);
    return base;
}

} // namespace

std::unique_ptr<HttpClient> build_http_client()
{
    if (auto client = HttpClient::build({.total_timeout = cloud_request_timeout}))
        return std::move(*client);
    if (auto fallback = HttpClient::build({}))
        return std::move(*fallback);
    return nullptr;
}

std::string cloud_base()
{
    std::lock_guard lock(base_mutex);
    return base_value();
}

void set_cloud_base(std::string base)
{
    std::lock_guard lock(base_mutex);
    base_value() = std::move(base);
}

std::string cloud_url(std::string_view path)
{
    return cloud_base() + std::string(path);
}

nlohmann::json credentials_body(const std::string& device_id, const std::optional<std::string>& agent_token)
{
    nlohmann::json body = nlohmann::json::object();
    body["deviceId"] = device_id;
    body["agentToken"] = agent_token ? nlohmann::json(*agent_token) : nlohmann::json(nullptr);
    return body;
}

std::expected<HttpResponse, std::string> post_cloud(
    HttpClient* client, std::string_view path, const nlohmann::json& body)
{
    if (!client)
        return std::unexpected(std::string("the HTTP client could not be built"));
    return client->post_json(cloud_url(path), write_sorted_json(body));
}

std::string answer_text(const HttpResponse& response)
{
    if (!response.body)
        return {};
    std::string text = decode_utf8_lossy(*response.body);
    std::string cut = take_chars(text, answer_text_chars);
    if (cut.size() < text.size())
        cut += "…";
    return cut;
}

std::string refused_text(std::string_view what, const HttpResponse& response)
{
    return fmt::format("{} ({}): {}", what, status_text(response.status), answer_text(response));
}

} // namespace kestrimond
