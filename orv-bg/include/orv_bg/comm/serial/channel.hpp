#pragma once
// A bounded multi-producer, single-consumer queue with readiness callbacks
// for waiting from an Asio strand. The device HAL channel, the link manager's
// channel and each link's command channel are of this type.
//
//   auto [tx, rx] = channel<int>(32);
//   tx.try_send(1);               // Full / Closed hand the value back
//   auto v = rx.try_recv();       // Item, Empty or Closed
//
// The channel closes for the receiver when the last sender is gone, and for
// senders when the receiver is gone.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace orv_bg::comm::serial::channel {

enum class SendStatus { Ok, Full, Closed };
enum class RecvStatus { Item, Empty, Closed };

template <class T>
struct TrySend {
  SendStatus status = SendStatus::Ok;
  std::optional<T> value;  // handed back unless Ok
};

template <class T>
struct TryRecv {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver = true;
  std::vector<std::function<void()>> readers;  // woken on an item or the close
  std::vector<std::function<void()>> writers;  // woken on room or the close

  static void fire(std::unique_lock<std::mutex>& lock, std::vector<std::function<void()>>& w) {
    auto fns = std::move(w);
    w.clear();
    lock.unlock();
    for (auto& f : fns) f();
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  TrySend<T> try_send(T value) const {
    std::unique_lock lock(s_->mu);
    if (!s_->receiver) return {SendStatus::Closed, std::move(value)};
    if (s_->items.size() >= s_->capacity) return {SendStatus::Full, std::move(value)};
    s_->items.push_back(std::move(value));
    detail::Shared<T>::fire(lock, s_->readers);
    return {};
  }

  // Calls `fn` once when there is room or the receiver is gone (at once when so).
  void on_room(std::function<void()> fn) const {
    std::unique_lock lock(s_->mu);
    if (!s_->receiver || s_->items.size() < s_->capacity) {
      lock.unlock();
      fn();
      return;
    }
    s_->writers.push_back(std::move(fn));
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->receiver;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    if (--s->senders == 0) detail::Shared<T>::fire(lock, s->readers);
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { detach(); }

  TryRecv<T> try_recv() {
    std::unique_lock lock(s_->mu);
    if (s_->items.empty()) return {s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    TryRecv<T> r{RecvStatus::Item, std::move(s_->items.front())};
    s_->items.pop_front();
    detail::Shared<T>::fire(lock, s_->writers);
    return r;
  }

  // Calls `fn` once when an item is waiting or every sender is gone.
  void on_ready(std::function<void()> fn) {
    std::unique_lock lock(s_->mu);
    if (!s_->items.empty() || s_->senders == 0) {
      lock.unlock();
      fn();
      return;
    }
    s_->readers.push_back(std::move(fn));
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  void detach() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    s->receiver = false;
    s->items.clear();
    detail::Shared<T>::fire(lock, s->writers);
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Waits for an item (or the close) from an Asio executor:
//   auto r = co_await async_recv(rx, asio::use_awaitable);
template <class T, class Token>
auto async_recv(Receiver<T>& rx, Token&& token) {
  return boost::asio::async_initiate<Token, void(TryRecv<T>)>(
      [&rx](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        struct Op : std::enable_shared_from_this<Op> {
          Op(Receiver<T>& r, H h) : rx(r), handler(std::move(h)) {}
          Receiver<T>& rx;
          H handler;
          void start() {
            auto self = this->shared_from_this();
            rx.on_ready([self] {
              auto ex = boost::asio::get_associated_executor(self->handler);
              boost::asio::post(ex, [self] {
                auto r = self->rx.try_recv();
                if (r.status == RecvStatus::Empty) return self->start();
                std::move(self->handler)(std::move(r));
              });
            });
          }
        };
        std::make_shared<Op>(rx, std::move(handler))->start();
      },
      token);
}

// Sends, waiting for room: true when delivered, false when the receiver is gone.
template <class T, class Token>
auto async_send(const Sender<T>& tx, T value, Token&& token) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [&tx](auto handler, T v) {
        using H = std::decay_t<decltype(handler)>;
        struct Op : std::enable_shared_from_this<Op> {
          Op(const Sender<T>& t, H h, T val) : tx(t), handler(std::move(h)), value(std::move(val)) {}
          Sender<T> tx;
          H handler;
          std::optional<T> value;
          void start() {
            auto r = tx.try_send(std::move(*value));
            if (r.status != SendStatus::Full) return finish(r.status == SendStatus::Ok);
            value = std::move(r.value);
            auto self = this->shared_from_this();
            tx.on_room([self] {
              boost::asio::post(boost::asio::get_associated_executor(self->handler), [self] { self->start(); });
            });
          }
          void finish(bool ok) {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [self = this->shared_from_this(), ok] { std::move(self->handler)(ok); });
          }
        };
        std::make_shared<Op>(tx, std::move(handler), std::move(v))->start();
      },
      token, std::move(value));
}

}  // namespace orv_bg::comm::serial::channel
