#pragma once

// The slash webhook: a background task that drains the application's slash queue at a fixed
// period and posts each action to an outside receiver; what the receiver does not take (no
// answer within the time-out, or a status of 300 and above) is requeued for the next period,
// in front of the actions queued meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "orvex/app/dispute.hpp"
#include "orvex/common/http_url.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::app {
class OrvexApp;
}

namespace orvex::rpc {

struct SlashWebhookSettings {
    std::string url;    // ORVEX_SLASH_WEBHOOK; empty: no webhook
    std::string token;  // ORVEX_SLASH_WEBHOOK_TOKEN: sent as "Authorization: Bearer …"
    std::chrono::seconds interval{10};
    std::chrono::milliseconds timeout{5000};  // one delivery, connecting included
};

/// The JSON body posted for one action (members sorted by key; "bps" only when above 0).
std::string slashWebhookBody(const app::SlashAction& a);

class SlashWebhook {
  public:
    /// `target` is the parsed settings.url.
    SlashWebhook(app::OrvexApp& app, SlashWebhookSettings settings, HttpUrl target);
    ~SlashWebhook();
    SlashWebhook(const SlashWebhook&) = delete;
    SlashWebhook& operator=(const SlashWebhook&) = delete;

    /// Starts the periodic task (once; later calls do nothing).
    void start();
    /// Stops the task and waits for it; a delivery in progress ends at its time-out.
    void stop();
    /// One period's work: drains the queue, posts every action in order and requeues the
    /// failed ones in one call. Returns the number delivered.
    std::size_t deliverOnce();

  private:
    bool post(const app::SlashAction& a, std::string* why);
    void run();

    app::OrvexApp& app_;
    const SlashWebhookSettings settings_;
    const HttpUrl target_;
    net::HttpClient http_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvex::rpc
