/*
 * Turns slash actions into JSON bodies with sorted keys and posts them to a receiver from one
 * background thread. run waits on wake_ for each interval, then calls deliverOnce outside the
 * lock. deliverOnce pops the whole queue, posts each action in turn and hands the failures back in
 * a single requeue call. mu_ guards stopping_, which the run loop reads and so does each request's
 * cancel callback. stop sets the flag, wakes the wait and joins the thread, and the destructor
 * calls it.
 */
#include "orvex/rpc/slash_webhook.hpp"

#include "orvex/app/app.hpp"
#include "orvex/common/json_writer.hpp"
#include "orvex/common/log.hpp"
#include "orvex/rpc/eth_json.hpp"

namespace orvex::rpc {

std::string slashWebhookBody(const app::SlashAction& a) {
    JsonWriter w;
    w.beginSortedObject();
    w.int64("height", a.Height);
    writeChecksumAddress(w.key("proposer"), a.Proposer);
    writeChecksumAddress(w.key("challenger"), a.Challenger);
    writeBigHex(w.key("amount"), a.Amount);
    writeBigHex(w.key("reward"), a.Reward);
    w.string("reason", a.Reason);
    w.int64("when", a.When);
    // A zero or negative bps is left out, so most bodies carry no "bps" member.
    if (a.Bps > 0)
        w.int64("bps", a.Bps);
    w.endObject();
    return w.take();
}

SlashWebhook::SlashWebhook(app::OrvexApp& app, SlashWebhookSettings settings, HttpUrl target)
    : app_(app), settings_(std::move(settings)), target_(std::move(target)) {}

SlashWebhook::~SlashWebhook() {
    stop();
}

void SlashWebhook::start() {
    std::lock_guard lock(mu_);
    // Once stop has set stopping_, start never spawns a thread again.
    if (thread_.joinable() || stopping_)
        return;
    thread_ = std::thread([this] { run(); });
}

void SlashWebhook::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // Waking the waiter lets run see stopping_ now instead of after the rest of the interval.
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SlashWebhook::run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // The predicate makes wait_for return true only when stopping_ is set; an elapsed interval
        // falls through to a delivery.
        if (wake_.wait_for(lock, settings_.interval, [this] { return stopping_; }))
            break;
        // Delivering unlocked lets stop and the cancel callback in post take mu_, which is not
        // recursive.
        lock.unlock();
        deliverOnce();
        lock.lock();
    }
}

bool SlashWebhook::post(const app::SlashAction& a, std::string* why) {
    net::HttpRequest req;
    req.method = "POST";
    req.target = target_;
    req.headers = {{"Content-Type", "application/json"}};
    if (!settings_.token.empty())
        req.headers.emplace_back("Authorization", "Bearer " + settings_.token);
    req.body = slashWebhookBody(a);
    req.deadline = net::Clock::now() + settings_.timeout;
    req.maxAnswerBytes = 1u << 20;
    req.cancelled = [this] {
        std::lock_guard lock(mu_);
        return stopping_;
    };
    const auto answer = http_.send(std::move(req));
    if (!answer) {
        *why = answer.error().kind == net::HttpFailure::Timeout ? std::string("deadline exceeded")
                                                                : answer.error().message;
        return false;
    }
    // For example, 204 counts as delivered, while 301 or 500 is a failure.
    if (answer->status >= 300) {
        *why = formatf("status %d", answer->status);
        return false;
    }
    return true;
}

std::size_t SlashWebhook::deliverOnce() {
    std::vector<app::SlashAction> actions = app_.PopSlashQueue();
    if (actions.empty())
        return 0;
    std::vector<app::SlashAction> failed;
    std::string firstWhy;
    for (auto& a : actions) {
        std::string why;
        if (!post(a, &why)) {
            // Only the first failure's reason is logged.
            if (firstWhy.empty())
                firstWhy = formatf("height %d: %s", a.Height, why);
            failed.push_back(std::move(a));
        }
    }
    const std::size_t delivered = actions.size() - failed.size();
    if (!failed.empty())
        logf("[dispute] slash webhook: %d of %d not delivered (%s); requeued", failed.size(),
             actions.size(), firstWhy);
    // The failed actions keep their order, and the call is made even when the list is empty.
    app_.RequeueSlashAction(std::move(failed));
    return delivered;
}

}  // namespace orvex::rpc
