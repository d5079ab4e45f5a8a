/*
 * Runs one serial port: it opens the port, discovers the controllers on it, gives them ids and
 * then exchanges frames with them. Four coroutines on one strand wait for the port, the event bus,
 * the command channel and the timers, and a single turn token lets one of them act at a time.
 * Received bytes pass through the codec to the device state and on to the HAL channel; outgoing
 * frames leave in a rotation of external, internal and status phases driven by the 1 ms tick. When
 * the port fails, its devices are announced missing, and the bus receiver is left for the manager
 * before the failure is reported.
 */
#include "orv_bg/comm/serial/worker.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/json/json.hpp"
#include "orv_app_lib/handlers/frame.hpp"
#include "orv_bg/comm/serial/codec.hpp"
#include "comm/serial/custom_baud.hpp"
#include "orv_devices/devices.hpp"
#include "orv_events/broadcast_asio.hpp"
#include "orv_protocol/protocol/v1.hpp"
#include "orv_util/log.hpp"
#include "orv_util/check.hpp"

ORV_LOG_TARGET("orv_bg::comm::serial::worker");

namespace orv_bg::comm::serial::worker {

namespace asio = boost::asio;
namespace v1 = orv_protocol::protocol::v1;
namespace cid = v1::command_id;
using asio::awaitable;
using asio::use_awaitable;
using common::types::user::UserId;
using orv_events::broadcast::RecvStatus;
using std::chrono::milliseconds;
using Level = spdlog::level::level_enum;

std::string PortInfo::debug() const {
  switch (port_type) {
    case Type::Usb:
      return fmt::format(
          "SerialPortInfo {{ port_name: {:?}, port_type: UsbPort(UsbPortInfo {{ vid: {}, pid: {}, "
          "serial_number: {:?}, manufacturer: {:?}, product: {:?} }}) }}",
          port_name, usb.vid, usb.pid, usb.serial_number.value_or("None"), usb.manufacturer.value_or("None"),
          usb.product.value_or("None"));
    case Type::Pci: return fmt::format("SerialPortInfo {{ port_name: {:?}, port_type: PciPort }}", port_name);
    case Type::Bluetooth:
      return fmt::format("SerialPortInfo {{ port_name: {:?}, port_type: BluetoothPort }}", port_name);
    case Type::Unknown: break;
  }
  return fmt::format("SerialPortInfo {{ port_name: {:?}, port_type: Unknown }}", port_name);
}

namespace {

// Rates without a constant here give nullopt, which sends open_port to the custom rate call.
std::optional<speed_t> to_speed(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    default: return std::nullopt;
  }
}

// Must be called right after the failed system call, as a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Opens the port raw at `baud`, 8N1, no flow control, non-blocking.
orv_util::Result<int, std::error_code> open_port(const std::string& name, std::uint32_t baud) {
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_CLOEXEC keeps
  // it out of programs the process starts.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return orv_util::err(last_error());
  // Closes the descriptor on each later failure. The error arrives as an argument and is thus read
  // before close can change errno.
  auto fail = [fd](std::error_code ec) {
    ::close(fd);
    return orv_util::err(ec);
  };
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(last_error());
  ::cfmakeraw(&t);
  // CLOCAL ignores the modem lines, so a device without carrier detect can be used; CREAD turns
  // the receiver on.
  t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB | PARENB | CRTSCTS)) | CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;  // with O_NONBLOCK an empty read gives EAGAIN, never a zero-length read
  t.c_cc[VTIME] = 0;
  const auto speed = to_speed(baud);
  if (speed) {
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(last_error());
  ::tcflush(fd, TCOFLUSH);  // what an earlier owner left unsent
  // Comes after tcsetattr, which would write the old speed back over a custom one. The custom call
  // reads the current settings first and so keeps the raw mode set above.
  if (!speed && !set_custom_baud(fd, baud)) return fail(std::make_error_code(std::errc::not_supported));
  return fd;
}

// A payload or frame that cannot be encoded gives empty Data, not an error.
Data build_frame(std::uint8_t device_id, std::uint16_t command, const auto& payload) {
  auto p = orv_protocol::encode_payload(payload);
  if (!p) return Data{};
  auto f = std::move(*p).to_v1_protocol(device_id, command);
  return f ? *f : Data{};
}

std::string bytes_debug(std::span<const std::uint8_t> b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  return s + "]";
}

// WouldBlock means that no byte of the frame was taken, so the caller can send the whole frame
// again later. A frame taken in part ends as Ok or Failed.
enum class SendResult { Ok, WouldBlock, Failed };

// The kinds a link serves: it is woken for these only.
constexpr auto kServed = orv_events::events::kind_bits(
    {GlobalEvent::Kind::AddDevice, GlobalEvent::Kind::Estop, GlobalEvent::Kind::ResetLabDevices,
     GlobalEvent::Kind::SendInterfaceData, GlobalEvent::Kind::Shutdown});

// A device that went missing, kept by the random id of its controller so
// that a rediscovered controller takes its state over.
struct Prior {
  std::uint8_t id = 0;
  std::string name;
  common::json::Json json;
};

// State without a lock or an atomic belongs to the strand. The manager reaches the link from
// another strand through finished() and take_leftovers(), which is why only those use an atomic
// and a mutex. Coroutines that can outlast a call hold a shared pointer or copies of what they
// need.
class Link final : public WorkerTask, public std::enable_shared_from_this<Link> {
 public:
  // The devices gone missing whose state is kept at once, the oldest let go first.
  static constexpr std::size_t kPriorsKept = 254;

  // The turn channel has room for one token, and the constructor puts it in; without it the first
  // take_turn would wait forever.
  Link(asio::strand<asio::any_io_executor> ex, DeviceCommWorker w, orv_events::events::Sender global, EventSender local,
       EventReceiver commands, EventSender hal)
      : ex_(ex),
        w_(std::move(w)),
        global_(std::move(global)),
        local_(std::move(local)),
        commands_(std::move(commands)),
        hal_(std::move(hal)),
        sleeper_(ex),
        write_timer_(ex),
        turn_(ex, 1),
        prefix_(fmt::format("DeviceCommWorker[{}] ", w_.id)),
        drops_(w_.context.reports) {
    (void)turn_.try_send(boost::system::error_code{});
  }

  bool finished() const override { return finished_.load(); }

  // Hands the leftovers out once; a second call, or one for a link that did not fail after
  // opening, gets nullopt.
  std::optional<Leftovers> take_leftovers() override {
    std::lock_guard lock(leftovers_mu_);
    return std::exchange(leftovers_, std::nullopt);
  }

  // Opens the port, prepares the timing and then runs the four pumps to their end. When the port
  // cannot be opened, no pump starts, and the failure is reported so that the manager drops this
  // worker.
  awaitable<void> run() {
    st_ = DeviceState::make(w_.settings, w_.port.port_name);
    auto fd = open_port(w_.port.port_name, w_.settings.serial_baud_rate(w_.port.port_name));
    if (!fd && fd.error() == std::errc::not_supported) {
      // Said once: the manager does not open this port again until restart.
      const auto baud = w_.settings.serial_baud_rate(w_.port.port_name);
      log_bare(Level::err, "DeviceCommWorker[{}] unsupported baud rate {} on {}", w_.id, baud, w_.port.port_name);
      // The manager's scan skips ports in this set; without the entry it would open and fail the
      // port again each second.
      if (w_.context.unsupported) w_.context.unsupported->add(w_.port.port_name);
      stop();
      report_failure();
      finished_ = true;
      co_return;
    }
    if (!fd) {
      const auto msg = fd.error().message();
      // A failed port is tried again at the next scan, so a port held by another process would
      // fill the log with errors if this were not a debug line.
      log(msg == "Device or resource busy" ? Level::debug : Level::err, "error opening port: {}, {}", msg,
          w_.port.debug());
      stop();
      report_failure();
      finished_ = true;
      co_return;
    }
    // From here on the descriptor belongs to port_, which closes it in end() or on destruction.
    port_.emplace(ex_, *fd);
    port_->non_blocking(true);
    log(Level::info, "worker starting...");
    // Subscribed before discovery starts, so that commands for devices found on this port are not
    // missed.
    rx_.emplace(global_.subscribe());
    rx_->serve(kServed);
    const auto& name = w_.port.port_name;
    initialization_delay_ms_ = w_.settings.serial_initialization_delay_ms(name);
    discovery_delay_ = milliseconds(initialization_delay_ms_);
    if (auto r = w_.settings.serial_rediscovery_interval_ms(name)) rediscovery_interval_ = milliseconds(*r);
    rediscovery_duration_ms_ = w_.settings.serial_rediscovery_duration_ms(name);
    const auto now = Clock::now();
    next_ms_ = now;
    next_s_ = now;
    last_initialized_at_ = now;
    ping_frame_ = build_frame(v1::kBroadcastId, cid::kStatus, v1::Empty{});
    using namespace asio::experimental::awaitable_operators;
    // Returns only when all four pumps have left their loops, so finished_ is set after the last
    // of them has stopped using the port.
    co_await (reader() && events() && commands() && ticker());
    finished_ = true;
  }

 private:
  template <class... A>
  void log(Level lvl, fmt::format_string<A...> f, A&&... a) {
    if (ORV_LOG->should_log(lvl)) ORV_LOG->log(lvl, "{}{}", prefix_, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void log_bare(Level lvl, fmt::format_string<A...> f, A&&... a) {
    if (ORV_LOG->should_log(lvl)) ORV_LOG->log(lvl, f, std::forward<A>(a)...);
  }
  // The source of the limited lines that what the port's devices send causes.
  std::string input_source() const { return "serial port " + w_.port.port_name; }

  // There is one sleeper timer, and setting it anew cancels an earlier wait. Only code that holds
  // the turn may therefore sleep here.
  awaitable<void> sleep(Duration d) {
    sleeper_.expires_after(d);
    boost::system::error_code ec;
    co_await sleeper_.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  // ---- the pumps -----------------------------------------------------------------
  //
  // Four coroutines on the link's strand, each waiting on its own source: the
  // port, the event bus, the command channel and the tick timer. One source is
  // served at a time: a handler that waits (the emergency stop's pauses, a
  // would-block retry, the rest of a half-written frame) keeps its turn until
  // it is done. Each ends once the link has ended; `end` completes their
  // pending waits.

  awaitable<void> take_turn() {
    // Takes the token at once if it is there; otherwise it waits until give_turn puts it back.
    if (turn_.try_receive([](boost::system::error_code) {})) co_return;
    co_await turn_.async_receive(asio::as_tuple(use_awaitable));
  }
  void give_turn() {
    // Done while the turn is still held, so commands dropped by any handler are reported at the
    // end of that handler's turn.
    report_dropped();
    (void)turn_.try_send(boost::system::error_code{});
  }

  awaitable<void> reader() {
    while (!ended_) {
      // The read waits without the turn, or a silent port would stop everything else. The chunk is
      // copied out in on_read before the next read fills it again.
      auto [ec, n] = co_await port_->async_read_some(asio::buffer(chunk_), asio::as_tuple(use_awaitable));
      if (ended_) break;
      co_await take_turn();
      // Another pump may have ended the link while this one waited for its turn, so the flag is
      // tested again.
      if (!ended_) on_read(ec, n);
      give_turn();
    }
  }

  // Events of other kinds are passed over without a turn. Once the link has
  // failed, the receiver goes to the manager where it stands, with a served
  // event it holds told to the lab.
  awaitable<void> events() {
    while (!ended_) {
      auto r = rx_->try_recv();
      if (r.status == RecvStatus::Empty)
        r = co_await orv_events::broadcast::async_recv(
            *rx_, asio::bind_cancellation_slot(stop_events_.slot(), use_awaitable));
      if (ended_ || r.status == RecvStatus::Closed) break;
      if (r.status == RecvStatus::Empty) continue;
      // The wake mask only decides when to wake; a backlog read with try_recv can still hold other
      // kinds.
      if (r.status == RecvStatus::Ok && (orv_events::broadcast::kind_bits(*r.value) & kServed) == 0) continue;
      co_await take_turn();
      // The link ended while this event waited for its turn. It is already out of the receiver, so
      // the manager will not find it there, and a device command in it must be reported here.
      if (ended_) {
        if (r.status == RecvStatus::Ok) left_unserved(*r.value);
        give_turn();
        break;
      }
      // The turn is held across the whole handler, including its pauses, so no tick writes between
      // two emergency stop frames.
      if (r.status == RecvStatus::Ok) co_await on_event(*r.value);
      if (!ended_ && r.status == RecvStatus::Lagged)
        orv_util::log::from_source(*ORV_LOG, Level::err, "event bus receiver of " + w_.port.port_name,
                                   "Error Lagged({})", r.missed);
      give_turn();
    }
    // Reached on each way out of the loop, after the last use of the receiver.
    hand_over();
  }

  // Shutdown ends the link; any other command is dropped.
  awaitable<void> commands() {
    while (!ended_) {
      auto [ec, ev] = co_await commands_->async_receive(asio::as_tuple(use_awaitable));
      // end() closes this channel, which completes the pending receive with an error and lets the
      // pump leave.
      if (ec || ended_) break;
      if (ev && ev->kind() == GlobalEvent::Kind::Shutdown) {
        co_await take_turn();
        if (!ended_) end();
        give_turn();
      }
    }
  }

  // The 1 ms tick and the 1 s housekeeping; each wake serves one that is due.
  awaitable<void> ticker() {
    asio::steady_timer timer(ex_);
    while (!ended_) {
      timer.expires_at(std::min(next_ms_, next_s_));
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
      co_await take_turn();
      // Read after the turn is gained, since another handler may have held it for many
      // milliseconds.
      const auto now = Clock::now();
      if (!ended_ && now >= next_ms_) {
        // Steps from the planned time, so missed ticks are made up: if the turn is held for 5 ms,
        // the overdue ticks follow without waiting. Housekeeping runs once the 1 ms tick is no
        // longer due.
        next_ms_ += milliseconds(1);
        co_await tick_ms();
      } else if (!ended_ && now >= next_s_) {
        next_s_ += std::chrono::seconds(1);
        co_await tick_s();
      }
      give_turn();
    }
  }

  // ---- events ----------------------------------------------------------------

  awaitable<void> on_event(const GlobalEvent& ev) {
    switch (ev.kind()) {
      case GlobalEvent::Kind::Estop:
        // Emergency stops of other users do not concern the devices on this link.
        if (ev.get<orv_events::events::messages::EstopMessage>()->user_id == UserId::lab()) co_await estop();
        break;
      case GlobalEvent::Kind::ResetLabDevices:
        discovery_delay_ = milliseconds(initialization_delay_ms_);
        // Clears the devices and the initialized flag, so the following 1 ms ticks run discovery
        // with the delay set above.
        st_.reset();
        break;
      case GlobalEvent::Kind::SendInterfaceData: {
        const auto* m = serial_message(ev);
        if (!m) break;
        if (st_.serves(m->device_id)) {
          co_await device_command(*m);
        } else if (gone_.contains(m->device_id)) {
          // Sent before the lab's list let go of a device this port reported missing.
          st_.drop(unqueued(*m), DropKind::Missing);
        }
        break;
      }
      case GlobalEvent::Kind::AddDevice: {
        // The id is taken again, maybe on another port.
        const auto* add = ev.get<orv_events::events::messages::AddDeviceMessage>();
        if (add->user_id == UserId::lab() && add->device_id) gone_.erase(*add->device_id);
        break;
      }
      case GlobalEvent::Kind::Shutdown: end(); break;
      default: break;
    }
  }

  // The event must be of kind SendInterfaceData, as its message is used without a check. The
  // result is null when it is for another interface, and otherwise it points into the event and
  // lives no longer than that.
  static const common::interface::Message* serial_message(const GlobalEvent& ev) {
    const auto* m = std::get_if<common::interface::SerialMessage>(
        &ev.get<common::interface::InterfaceMessage>()->variant());
    return m ? &m->message : nullptr;
  }

  // A device command that never reached the queue, as the reports name it.
  static queue::QueueData unqueued(const common::interface::Message& m) {
    return {m.device_id, queue::frame_command(m.data).value_or(0), 0, m.data};
  }

  // Marks the emergency stop in the lab's list, clears the queue and then writes the broadcast
  // frame three times. Clearing comes first so that no earlier command can follow the stop onto
  // the bus.
  awaitable<void> estop() {
    w_.context.lab_devices.estop();
    const Data frame = build_frame(v1::kBroadcastId, cid::kEmergencyStop, v1::Empty{});
    st_.drop_queued(DropKind::Estop);
    report_dropped();
    Duration wait = st_.transmit_interval;
    if (st_.last_transmit)
      wait = std::max(Duration::zero(), st_.transmit_interval - (Clock::now() - *st_.last_transmit));
    for (int i = 0; i < 3; ++i) {
      co_await sleep(wait);
      if (ended_) co_return;
      SendResult r;
      std::error_code ec;
      // A full output buffer is tried again every 10 µs until it takes the frame, the port fails
      // or the link ends.
      while ((r = co_await send(frame, ec)) == SendResult::WouldBlock) {
        co_await sleep(std::chrono::microseconds(10));
        if (ended_) co_return;
      }
      if (r == SendResult::Failed) {
        log(Level::err, "sending estop {}", ec.message());
        fail();
        co_return;
      }
      log(Level::debug, "sending estop command...");
      wait = st_.transmit_interval;
    }
  }

  // Written at once on a bus that is not shared and has nothing queued; else
  // queued, the oldest of its device's queued commands making room.
  awaitable<void> device_command(const common::interface::Message& m) {
    // The queue must be empty, or this command would overtake those already waiting. The direct
    // path sends the frame as it came, without a message id from the queue.
    if (!st_.shared_bus && st_.external_queue.queue.empty()) {
      std::error_code ec;
      switch (co_await send(m.data, ec)) {
        case SendResult::Ok:
          log(Level::debug, "sending: {}", bytes_debug(m.data.span()));
          st_.last_transmit = Clock::now();
          co_return;
        // Nothing was written, so the command goes on to the queue below.
        case SendResult::WouldBlock: break;
        case SendResult::Failed:
          log(Level::err, "error sending {}, exiting...", ec.message());
          // Recorded before fail(), whose cleanup reports the dropped commands and flushes the
          // reports.
          st_.drop(unqueued(m), DropKind::Missing);
          fail();
          co_return;
      }
    }
    st_.queue_command(m.device_id, m.data, Clock::now(), m.stop);
  }

  // ---- received frames -----------------------------------------------------------

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      log(Level::err, "error parsing: {}", ec == asio::error::eof ? std::string("end of stream") : ec.message());
      fail();
      return;
    }
    // A message can be split over several reads; its first part stays in rbuf_ until the rest is
    // appended here.
    rbuf_.insert(rbuf_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
    while (auto batch = codec::ProtocolV1Codec::decode(rbuf_)) handle_batch(*batch);
  }

  // Handles the messages of one read in order. In normal operation they update the state and go to
  // the HAL; during discovery only announcements count. Messages that cannot be parsed are logged
  // and skipped, and the rest of the batch is still handled.
  void handle_batch(const codec::Decoded& batch) {
    const Instant t = batch.received_at;
    std::size_t count = 0;
    std::vector<std::pair<std::uint8_t, Data>> assignments;
    for (const auto& msg : batch.messages) {
      if (msg.kind != codec::SerialMessage::Kind::Data) {
        log(Level::debug, "{}", msg.debug());
        continue;
      }
      ++count;
      auto data = Data::from_slice(msg.bytes);
      if (!data) {
        orv_util::log::from_source(*ORV_LOG, Level::err, input_source(),
                                   "DeviceCommWorker[{}] error parsing: {}, message of {} bytes", w_.id,
                                   data.error().debug_string(), msg.bytes.size());
        continue;
      }
      auto cmd = v1::parse_command(data->span());
      if (!cmd) {
        orv_util::log::from_source(*ORV_LOG, Level::err, input_source(), "DeviceCommWorker[{}] error parsing: {}, {}",
                                   w_.id, cmd.error().debug_string(), data->debug_string());
        continue;
      }
      log(Level::debug, "handling command: {}", cmd->debug_string());
      const auto& mk = cmd->markers;
      if (st_.initialized) {
        if (mk.device_id == v1::kBroadcastId) continue;
        // Comes before the deleted check, so that a frame from a deleted device still settles the
        // pending frame and the round-trip time.
        st_.receive(mk.device_id, mk.command, mk.message_id, t);
        if (deleted(mk.device_id)) continue;
        common::interface::Message out;
        out.user_id = UserId::lab();
        out.device_id = mk.device_id;
        out.data = cmd->buffer;
        handle_data(common::interface::InterfaceMessage(common::interface::SerialMessage{std::move(out)}));
      } else if (mk.command == cid::kDiscovery) {
        // During discovery other commands are dropped, since their senders may not have an id yet.
        if (auto a = announcement(*cmd, msg.bytes, t)) assignments.push_back(std::move(*a));
      }
    }
    log(Level::debug, "received {} data messages", count);
    const auto now = Clock::now();
    for (auto& [id, frame] : assignments) {
      // No queued frame goes out until the discovery window closes, so an assignment has to stay
      // fresh beyond it. With a delay of 1000 ms the window closes after 1010 ms, while the frame
      // is good for 2000 ms.
      st_.queue_external(id, std::move(frame), now, discovery_delay_ + std::chrono::seconds(1));
      st_.mark_initialized(id, now);
    }
  }

  // Turns a controller's announcement into a device: it reserves an id, adds the status entry,
  // announces the device on the bus and returns the assignment frame for the caller to queue. It
  // returns nullopt when the payload is bad, the controller is already known, no id is free or the
  // frame cannot be built.
  std::optional<std::pair<std::uint8_t, Data>> announcement(const v1::CommandV1& cmd, const codec::Bytes& raw,
                                                            Instant t) {
    auto eds = v1::decode_payload<v1::EdsPayload>(cmd);
    if (!eds) {
      orv_util::log::from_source(*ORV_LOG, Level::err, input_source(),
                                 "DeviceCommWorker[{}] error parsing EDS: {}, buffer: {}, markers: {}", w_.id,
                                 eds.error().debug_string(), bytes_debug(raw), cmd.markers.debug_string());
      return std::nullopt;
    }
    // A controller that announces itself again within the window is already in the map and must
    // not get a second id.
    if (st_.device_with_random_id(eds->random_id)) return std::nullopt;
    // A controller whose device went missing asks for its old id.
    const auto prior = priors_.find(eds->random_id);
    // An id the controller asks for itself wins over the one remembered from before.
    const auto wanted = eds->requested_id ? eds->requested_id
                                          : (prior != priors_.end() ? std::optional(prior->second.id) : std::nullopt);
    orv_events::events::messages::AddDeviceMessage add;
    add.user_id = UserId::lab();
    add.mapping = common::device::kinds::v1::mapping_or_unknown(eds->device_type);
    add.interface = common::interface::Interface::Serial;
    add.defaults.record = w_.settings.settings.devices.records_by_default();
    // A device with children gets its whole block reserved now, in one step.
    std::uint8_t block = 0;
    if (auto probe = orv_devices::create_device(add))
      block = orv_types::device::device_model_hooks()->child_block(*probe, add);
    std::optional<std::uint8_t> id;
    // Reserving an id may fail, so it is tried up to ten times.
    for (int i = 0; i < 10 && !id; ++i) {
      auto r = w_.context.lab_devices.add_temp_device(UserId::lab(), wanted, block);
      if (r) id = *r;
    }
    // The broadcast id addresses every device at once, so it cannot serve as one device's id.
    if (!id || *id == v1::kBroadcastId) {
      orv_util::log::from_source(*ORV_LOG, Level::err, input_source(), "Could not assign device id!");
      return std::nullopt;
    }
    // Keeps the interval between 100 and 1000 ms: a wish for 20 becomes 100, and one for 5000
    // becomes 1000.
    const auto interval = milliseconds(std::clamp<std::uint16_t>(eds->interval_ms, 100, 1000));
    // The entry exists before the device is announced on the bus, so commands sent in answer to
    // the announcement find a device that this link serves.
    st_.status[*id] = DeviceStatusData::uninitialized_with_time(interval, t, eds->random_id, st_.device_timeout);
    // The id is in use again, so commands for it are no longer answered as missing.
    gone_.erase(*id);

    add.device_id = *id;
    // Its device comes back as it was.
    if (auto p = take_prior(eds->random_id)) {
      add.name = std::move(p->name);
      add.json = std::move(p->json);
    }
    auto sent = orv_events::events::send(global_, GlobalEvent(std::move(add)));
    const std::string requested = eds->requested_id ? fmt::format("Some({})", *eds->requested_id) : "None";
    if (!sent)
      log(Level::err, "error emitting GlobalEvent::AddDevice: {}, device id: {}, random id: {}", "channel closed", *id,
          eds->random_id);
    else
      log(Level::info, "AddDevice: {}, device id: {}, random id: {}, requested_id: {}, interval_ms: {}",
          eds->device_type, *id, eds->random_id, requested, interval.count());

    // The random id goes along with the new id because several controllers may announce themselves
    // in the same window.
    auto payload = orv_protocol::encode_payload(
        v1::IdAssignmentPayload{*id, eds->random_id, static_cast<std::uint8_t>(st_.shared_bus ? 1 : 0)});
    if (!payload) {
      log(Level::err, "error assigning device id: {}, device id: {}, random id: {}", payload.error().debug_string(),
          *id, eds->random_id);
      return std::nullopt;
    }
    auto frame = std::move(*payload).to_v1_protocol(*id, cid::kIdAssignment);
    if (!frame) {
      log(Level::err, "error assigning device id: {}, device id: {}, random id: {}", frame.error().debug_string(), *id,
          eds->random_id);
      return std::nullopt;
    }
    return std::pair{*id, std::move(*frame)};
  }

  // Hands frames to the device HAL loop in arrival order without holding up the link.
  void handle_data(common::interface::InterfaceMessage m) {
    hal_out_.push_back(GlobalEvent::handle_interface_data({std::move(m)}));
    // One forwarder at a time keeps the order; a running one will reach the frame just added.
    if (forwarding_) return;
    forwarding_ = true;
    asio::co_spawn(ex_, forward(shared_from_this()), orv_util::LogEscaped(ORV_LOG, "serial link forward"));
  }

  // Holds the link by shared pointer, because it may still be waiting for room in the HAL channel
  // after run() has returned.
  static awaitable<void> forward(std::shared_ptr<Link> self) {
    while (!self->hal_out_.empty()) {
      GlobalEvent ev = std::move(self->hal_out_.front());
      self->hal_out_.pop_front();
      // The quick path when there is room. Otherwise an open channel is waited for, which delays
      // only this coroutine and not the reader.
      if (self->hal_->try_send(boost::system::error_code{}, std::move(ev))) continue;
      boost::system::error_code ec = asio::experimental::error::channel_closed;
      if (self->hal_->is_open())
        std::tie(ec) = co_await self->hal_->async_send({}, std::move(ev), asio::as_tuple(use_awaitable));
      if (ec)
        self->log_bare(Level::err, "{}error emitting GlobalEvent::HandleInterfaceData: channel closed", self->prefix_);
    }
    // There is no suspension between the last empty test and this line, so on the strand no frame
    // can be added unnoticed in between.
    self->forwarding_ = false;
  }

  // ---- 1 s housekeeping ------------------------------------------------------

  awaitable<void> tick_s() {
    const auto now = Clock::now();
    if (st_.initialized) {
      // Collected first, since erasing from the map while walking it would invalidate the loop's
      // iterator.
      std::vector<std::uint8_t> missing;
      for (const auto& [id, d] : st_.status)
        if (d.is_missing(now) && !deleted(id)) missing.push_back(id);
      for (auto id : missing) {
        // Must come before the erase, which would lose the random id that the state is kept under.
        remember(id, st_.status[id].random_id);
        st_.drop_queued(id, DropKind::Missing);
        st_.status.erase(id);
      }
      // With no device left, the next 1 ms tick starts discovery again with a reset.
      if (st_.status.empty()) st_.initialized = false;
      for (auto id : missing) {
        log(Level::err, "missing device {}...", id);
        emit_missing(id);
      }
    }
    report_dropped();
    // Sends on the reports that were held back by the limits and are now due.
    for (const auto& text : drops_.flush(now)) tell_lab(text);
    co_await rediscovery_check(now);
    if (ended_) co_return;
    // The state is logged on every tenth run: nine runs raise the counter from 0 to 9, and the
    // tenth logs and clears it.
    if (state_log_ticks_ == 9) {
      log(Level::debug, "state: {}", st_.debug(now));
      state_log_ticks_ = 0;
    } else if (state_log_ticks_ != UINT8_MAX) {
      ++state_log_ticks_;
    }
  }

  // The state of a device that goes missing, for its controller's next announcement.
  void remember(std::uint8_t id, std::uint32_t random_id) {
    // Nothing is kept when the lab's list no longer has the device or its state cannot be turned
    // into JSON; the controller then comes back as a new device.
    auto g = w_.context.lab_devices.get(id);
    if (!g || !(*g)->device) return;
    auto json = (*g)->device->to_json();
    if (!json) return;
    // Each random id is listed once, in step with the map; a second entry would make the loop
    // below drop the wrong state later.
    if (!priors_.contains(random_id)) prior_order_.push_back(random_id);
    priors_[random_id] = Prior{id, (*g)->device->base().name, std::move(json).value()};
    while (priors_.size() > kPriorsKept) {
      priors_.erase(prior_order_.front());
      prior_order_.pop_front();
    }
  }

  std::optional<Prior> take_prior(std::uint32_t random_id) {
    auto it = priors_.find(random_id);
    if (it == priors_.end()) return std::nullopt;
    Prior p = std::move(it->second);
    // The state is handed out once and leaves both the map and the order list, so the two keep the
    // same ids.
    priors_.erase(it);
    std::erase(prior_order_, random_id);
    return p;
  }

  awaitable<void> rediscovery_check(Instant now) {
    // Rediscovery runs only on a shared bus with an interval set, and only once that time has
    // passed since the link was last initialized.
    if (!st_.shared_bus || !rediscovery_interval_ || now - last_initialized_at_ < *rediscovery_interval_) co_return;
    const Data frame = build_frame(
        v1::kBroadcastId, cid::kReset,
        v1::ResetPayload{false, static_cast<std::uint32_t>(rediscovery_duration_ms_ & 0xFFFFFFFFu)});
    std::error_code ec;
    switch (co_await send(frame, ec)) {
      case SendResult::Ok: {
        log(Level::debug, "sending rediscovery reset command...");
        const auto t = Clock::now();
        // Sending pauses while the window is open, but the status entries stay, so known devices
        // keep their ids.
        st_.initialized = false;
        // Marks the reset as sent, so discovery_step only waits for the window to close and does
        // not send its own reset. With a duration of 50 ms that is after more than 60 ms.
        reset_sent_at_ = t;
        last_initialized_at_ = t;
        st_.last_transmit = t;
        discovery_delay_ = milliseconds(rediscovery_duration_ms_);
        break;
      }
      // Nothing was changed, so the next housekeeping run tries again.
      case SendResult::WouldBlock: break;
      case SendResult::Failed:
        log(Level::err, "sending rediscovery reset {}", ec.message());
        fail();
        break;
    }
  }

  // ---- 1 ms tick: discovery or sending ------------------------------------------------

  awaitable<void> tick_ms() {
    if (!st_.initialized) {
      co_await discovery_step();
      co_return;
    }
    const auto now = Clock::now();
    // A shared bus needs a gap between frames. Otherwise the pace is set by the tick, at most one
    // frame for each.
    if (st_.shared_bus && st_.last_transmit && now - *st_.last_transmit <= st_.transmit_interval) co_return;
    for (;;) {
      bool again = false;
      switch (st_.transmit_phase) {
        case TransmitPhase::External: again = co_await external_phase(); break;
        case TransmitPhase::Internal: again = co_await internal_phase(); break;
        case TransmitPhase::Status: again = st_.shared_bus ? co_await status_phase() : co_await ping_phase(); break;
      }
      // A phase that sent a frame or had none returns false and so ends the tick; only a write
      // that would block is repeated within it.
      if (!again || ended_) co_return;
      co_await sleep(std::chrono::microseconds(10));
      if (ended_ || std::exchange(retry_next_tick_, false)) co_return;
    }
  }

  // Works in two steps over many ticks: the first sends the reset and notes the time, and the
  // later ones wait for the window to close. While the write would block, the reset stays unsent
  // and the next tick tries again.
  awaitable<void> discovery_step() {
    const auto now = Clock::now();
    if (!reset_sent_at_) {
      const Data frame = build_frame(
          v1::kBroadcastId, cid::kReset,
          v1::ResetPayload{true, static_cast<std::uint32_t>(initialization_delay_ms_ & 0xFFFFFFFFu)});
      std::error_code ec;
      switch (co_await send(frame, ec)) {
        case SendResult::Ok:
          log(Level::debug, "sending reset command...");
          reset_sent_at_ = Clock::now();
          break;
        case SendResult::WouldBlock: break;
        case SendResult::Failed:
          log(Level::err, "sending reset {}", ec.message());
          fail();
          break;
      }
      co_return;
    }
    if (now - *reset_sent_at_ > discovery_delay_ + milliseconds(10)) {
      // Must come before reset_sent_at_ is cleared, as it needs the opening time, and before
      // initialized is set, as housekeeping looks for missing devices from then on.
      st_.mark_all_fresh(*reset_sent_at_, now);
      reset_sent_at_.reset();
      st_.initialized = true;
      last_initialized_at_ = now;
    }
  }

  // Moves to the next phase after one frame, so a full external queue cannot starve the status
  // requests.
  void sent_ok() {
    st_.last_transmit = Clock::now();
    st_.transmit_phase = next_phase(st_.transmit_phase);
  }

  // Each phase returns true when it must run again after a 10 µs pause.
  awaitable<bool> external_phase() {
    const auto now = Clock::now();
    std::optional<queue::QueueData> frame;
    if (st_.round_trip) {
      auto& p = st_.external_pending;
      // With a limit of 2, resends are allowed at counts 0, 1 and 2 and raise the count to 3. The
      // frame is then given up as unanswered after 4 tries, the first one included.
      if (p && p->attempts <= st_.round_trip_attempts) {
        // While a reply is awaited, no other frame leaves the external queue; the phase just
        // passes, and the other phases still send.
        if (now - p->last_dequeued >= milliseconds(50)) {
          if (p->attempts != UINT8_MAX) ++p->attempts;
          p->last_dequeued = now;
          // A copy, because the pending frame is needed again for the next resend.
          frame = p->data.data;
        }
      } else {
        if (p) {
          log_bare(Level::err, "RoundTrip Failure: {}", p->debug());
          // Sent once, then resent `attempts` times.
          st_.drop(std::move(p->data.data), DropKind::NoReply, unsigned{p->attempts} + 1u);
          p.reset();
          st_.stats.add_error();
        }
        frame = st_.dequeue_external_full(now);
      }
    } else {
      frame = st_.dequeue_external(now);
    }
    // Nothing to send now: the rotation goes on, and the next phase has its chance at the next
    // tick.
    if (!frame) {
      st_.transmit_phase = next_phase(st_.transmit_phase);
      co_return false;
    }
    std::error_code ec;
    switch (co_await send(frame->data, ec)) {
      case SendResult::Ok:
        log(Level::debug, "sending from external queue: device id {}, command: {}, msg_id: {}, data {}",
            frame->device_id, frame->command, frame->message_id, bytes_debug(frame->data.span()));
        sent_ok();
        co_return false;
      case SendResult::WouldBlock:
        // Back to the front, so that later frames do not overtake it. With round trips the pending
        // copy still holds the frame, and the 50 ms resend takes care of it.
        if (!st_.round_trip) st_.external_queue.queue.push_front({std::move(*frame), Clock::now(), std::nullopt});
        co_return !st_.round_trip;
      case SendResult::Failed:
        log(Level::err, "sending from external queue {}, exiting...", ec.message());
        // With round trips the pending copy is dropped with the queue.
        if (!st_.round_trip) st_.drop(std::move(*frame), DropKind::Missing);
        fail();
        co_return false;
    }
    co_return false;
  }

  awaitable<bool> internal_phase() {
    auto frame = st_.internal_queue.pop();
    // A popped frame whose device is no longer served is discarded here, so it cannot reach an id
    // that may since belong to another controller.
    if (!frame || !st_.serves(frame->device_id)) {
      st_.transmit_phase = next_phase(st_.transmit_phase);
      co_return false;
    }
    std::error_code ec;
    switch (co_await send(frame->data, ec)) {
      case SendResult::Ok:
        log(Level::debug, "sending from internal queue: device id {}, command: {}, msg_id: {}, data {}",
            frame->device_id, frame->command, frame->message_id, bytes_debug(frame->data.span()));
        // Notes the outstanding request, so the status phase does not ask the same device again
        // within 50 ms.
        if (frame->command == cid::kStatus) st_.status[frame->device_id].pending[cid::kStatus] = Clock::now();
        sent_ok();
        co_return false;
      case SendResult::WouldBlock:
        frame->message_id = 0;
        // The key was removed by the pop, so the frame goes to the end of the queue and is sent
        // after those already waiting.
        st_.internal_queue.insert(std::move(*frame));
        co_return true;
      case SendResult::Failed:
        log(Level::err, "sending from internal queue {}, exiting...", ec.message());
        st_.drop(std::move(*frame), DropKind::Missing);
        fail();
        co_return false;
    }
    co_return false;
  }

  awaitable<bool> status_phase() {
    const auto now = Clock::now();
    auto due = st_.get_status_to_send(now);
    while (due && deleted(due->first)) due = st_.get_status_to_send(now);
    // The loop above ends because deleted() marks the device it finds, and get_status_to_send
    // passes over marked devices.
    if (!due) {
      st_.transmit_phase = next_phase(st_.transmit_phase);
      co_return false;
    }
    const auto [id, lateness] = *due;
    const Data frame = build_frame(id, cid::kStatus, v1::Empty{});
    std::error_code ec;
    switch (co_await send(frame, ec)) {
      case SendResult::Ok: {
        const auto late_ms = std::chrono::duration<double, std::milli>(lateness).count();
        const bool debug = ORV_LOG->should_log(Level::debug);
        // Requests up to 100 ms late are logged only at debug level; later ones give a warning
        // even when debug logging is off.
        if (debug || lateness > milliseconds(100))
          log(debug ? Level::debug : Level::warn, "status request for device {} at {}, {:.3}ms late, {}", id,
              std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count(), late_ms,
              bytes_debug(frame.span()));
        // Set only after the write succeeded, since a request that was never sent must not hold
        // back the next try.
        st_.status[id].pending[cid::kStatus] = Clock::now();
        sent_ok();
        co_return false;
      }
      case SendResult::WouldBlock: co_return true;
      case SendResult::Failed:
        log(Level::err, "sending from status queue {}, exiting...", ec.message());
        fail();
        co_return false;
    }
    co_return false;
  }

  // On a bus that is not shared: a broadcast ping every 2 s; when none is due
  // the rotation goes on, so queued frames are not held back until the ping.
  awaitable<bool> ping_phase() {
    const auto now = Clock::now();
    // The first ping goes out at once, as last_ping_at_ is empty until one has been written.
    if (last_ping_at_ && now - *last_ping_at_ <= std::chrono::seconds(2)) {
      st_.transmit_phase = next_phase(st_.transmit_phase);
      co_return false;
    }
    std::error_code ec;
    switch (co_await send(ping_frame_, ec)) {
      case SendResult::Ok:
        log(Level::debug, "ping status...");
        last_ping_at_ = Clock::now();
        sent_ok();
        co_return false;
      case SendResult::WouldBlock:
        retry_next_tick_ = true;  // after the pause, the ping waits for the next tick
        co_return true;
      case SendResult::Failed:
        log(Level::err, "sending status ping {}, exiting...", ec.message());
        fail();
        co_return false;
    }
    co_return false;
  }

  // ---- the port ------------------------------------------------------------------

  // Writes the frame and its 0x0A after what the port still holds: a frame
  // already written is never discarded. A frame the port took in part is
  // finished as the port takes more, within 50 ms, the turn held meanwhile.
  awaitable<SendResult> send(const Data& frame, std::error_code& ec) {
    // The caller must hold the turn: the write buffer and the write timer are shared, and a second
    // sender could mix its bytes into a frame.
    if (!port_ || !port_->is_open()) {
      ec = std::make_error_code(std::errc::bad_file_descriptor);
      co_return SendResult::Failed;
    }
    wbuf_.clear();
    codec::ProtocolV1Codec::encode(frame.span(), wbuf_);
    std::size_t done = 0;
    std::optional<Instant> deadline;
    while (done < wbuf_.size()) {
      const ssize_t n = ::write(port_->native_handle(), wbuf_.data() + done, wbuf_.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        ec = last_error();
        co_return SendResult::Failed;
      }
      // Nothing has left yet, so the caller may put the frame off or send another one first.
      if (done == 0) co_return SendResult::WouldBlock;
      // A frame is never left half written.
      if (!deadline) deadline = Clock::now() + milliseconds(50);
      if (!co_await writable(*deadline) || !port_->is_open()) {
        // The receiver has got a broken frame by now, so the port is treated as failed and not
        // merely as busy.
        ec = std::make_error_code(std::errc::timed_out);
        co_return SendResult::Failed;
      }
    }
    co_return SendResult::Ok;
  }

  // True once the port takes bytes again; false at `deadline` or when it closed.
  awaitable<bool> writable(Instant deadline) {
    using namespace asio::experimental::awaitable_operators;
    write_timer_.expires_at(deadline);
    auto r = co_await (port_->async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(use_awaitable)) ||
                       write_timer_.async_wait(asio::as_tuple(use_awaitable)));
    // Index 0 means that the port's wait finished first. Closing the port also ends that wait, but
    // with an error, which counts as not writable.
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
  }

  // ---- ending ----------------------------------------------------------------

  // The port failed: every command for its devices is told to the lab from
  // now on, whether queued, in flight or still on the bus.
  void fail() {
    // Several paths can find the same failure, and the devices must be announced missing only
    // once.
    if (ended_) return;
    // Set before end() wakes the event pump, which reads it in left_unserved and hand_over. stop()
    // also runs before end(), so gone_ is complete when it is handed to the manager.
    failed_ = true;
    stop();
    end();
  }

  // Ends the link: the port closes and every pump's pending wait completes.
  void end() {
    // Set before the waits are completed, because each pump tests it on waking and would otherwise
    // start another round. The port must have been opened, as port_ is used without a check.
    ended_ = true;
    log(Level::info, "worker shutting down...");
    boost::system::error_code ec;
    port_->close(ec);
    // Closing the port and the command channel does not reach the wait on the event bus, so that
    // one is cancelled by its own signal.
    stop_events_.emit(asio::cancellation_type::terminal);
    comm::end(*commands_);
    // No housekeeping follows, so reports still held back by the limits go out now.
    for (const auto& text : drops_.flush_all()) tell_lab(text);
  }

  // Announces every device of the port missing and drops what is queued for them.
  void stop() {
    // Commands are dropped as missing before the devices are announced, while the status map is
    // left as it is. On a port that never opened there are no devices, and nothing is announced.
    st_.drop_queued(DropKind::Missing);
    report_dropped();
    for (const auto& [id, d] : st_.status)
      if (!deleted(id)) emit_missing(id);
  }

  // The last served event the link took: a device command for it is told to the lab.
  void left_unserved(const GlobalEvent& ev) {
    if (!failed_ || ev.kind() != GlobalEvent::Kind::SendInterfaceData) return;
    const auto* m = serial_message(ev);
    if (!m || !gone_.contains(m->device_id)) return;
    if (auto text = drops_.add({unqueued(*m), DropKind::Missing}, Clock::now())) tell_lab(*text);
    // end() has flushed the reports already, so one added after it has to be flushed here.
    for (const auto& text : drops_.flush_all()) tell_lab(text);
  }

  // Once the events have stopped: a failed link leaves its receiver and its
  // devices to the manager, then reports the failure.
  void hand_over() {
    // After an orderly shutdown nobody takes over, and the receiver is simply let go.
    if (!failed_ || !rx_) {
      rx_.reset();
      return;
    }
    {
      std::lock_guard lock(leftovers_mu_);
      // Stored before the failure is reported, because the manager takes the leftovers as soon as
      // it handles the report. The receiver keeps its position, so events not yet read are found
      // there.
      leftovers_.emplace(Leftovers{std::move(*rx_), {gone_.begin(), gone_.end()}});
    }
    rx_.reset();
    report_failure();
  }

  void report_failure() {
    // Runs on its own, since the send may wait for room in the local channel. It captures copies
    // and not the link, so it can finish after the link is gone.
    asio::co_spawn(
        ex_,
        [local = local_, id = w_.id, prefix = prefix_]() -> awaitable<void> {
          orv_events::events::messages::InterfaceErrorSource src{
              orv_events::events::messages::InterfaceErrorSource::Kind::Serial, static_cast<std::size_t>(id)};
          auto [ec] = co_await local->async_send({}, GlobalEvent(src), asio::as_tuple(use_awaitable));
          if (ec) ORV_LOG->error("{}error emitting InterfaceError on Local Sender: channel closed", prefix);
        },
        orv_util::LogEscaped(ORV_LOG, "serial error report"));
  }

  // A known device gone from the lab's list (deleted, or the list cleared) is
  // marked deleted for good: it is served again only after a reset of the map.
  bool deleted(std::uint8_t id) {
    const auto it = st_.status.find(id);
    if (it == st_.status.end()) return false;
    // The mark stays once set, so an id given out again in the lab's list does not revive this
    // entry.
    if (!it->second.deleted && !w_.context.lab_devices.contains(id)) it->second.deleted = true;
    return it->second.deleted;
  }

  // Device commands dropped unsent, told to the lab within the reports' limits.
  void report_dropped() {
    if (st_.dropped.empty()) return;
    const auto now = Clock::now();
    // The list is emptied before the reports are made, so each dropped command is reported once.
    for (const auto& d : std::exchange(st_.dropped, {}))
      if (auto text = drops_.add(d, now)) tell_lab(*text);
  }

  void tell_lab(const std::string& text) { worker::tell_lab(input_source(), prefix_, text, global_); }

  // Marked in the lab's list at once: an action for it from now on is told why.
  void emit_missing(std::uint8_t id) {
    // Entered first, so that a command read after the announcement is already recognised as one
    // for a missing device.
    gone_.insert(id);
    w_.context.lab_devices.mark_missing(id);
    if (!orv_events::events::send(global_, GlobalEvent::missing_device(id)))
      log(Level::err, "error emitting MissingDevice on Global Sender: channel closed");
  }

  asio::strand<asio::any_io_executor> ex_;
  DeviceCommWorker w_;
  orv_events::events::Sender global_;
  EventSender local_;
  EventReceiver commands_;
  EventSender hal_;
  asio::steady_timer sleeper_;
  asio::steady_timer write_timer_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> turn_;  // holds the one turn
  asio::cancellation_signal stop_events_;                                         // ends the events' pending receive
  std::string prefix_;

  DeviceState st_;
  DropReports drops_;
  std::set<std::uint8_t> gone_;  // reported missing, not announced since
  // Keyed by the controller's random id, which stays with it when its device id is given up.
  std::map<std::uint32_t, Prior> priors_;
  std::deque<std::uint32_t> prior_order_;  // their random ids, oldest first
  std::optional<asio::posix::stream_descriptor> port_;
  std::optional<orv_events::events::Receiver> rx_;
  std::array<std::uint8_t, 4096> chunk_{};
  codec::Bytes rbuf_;
  codec::Bytes wbuf_;
  bool ended_ = false;
  bool failed_ = false;
  std::atomic<bool> finished_{false};
  std::mutex leftovers_mu_;
  // Guarded by leftovers_mu_; written by hand_over on this strand and taken by the manager on its
  // own.
  std::optional<Leftovers> leftovers_;
  std::deque<GlobalEvent> hal_out_;
  bool forwarding_ = false;
  bool retry_next_tick_ = false;

  Instant next_ms_;
  Instant next_s_;
  // How long the current discovery window stays open: the initialization delay after a full reset,
  // the rediscovery duration after a rediscovery.
  Duration discovery_delay_{};
  std::uint64_t initialization_delay_ms_ = 1000;
  // Empty when no interval is configured, which turns rediscovery off.
  std::optional<Duration> rediscovery_interval_;
  std::uint64_t rediscovery_duration_ms_ = 50;
  // Holds a value while a discovery window is open; empty means that the next discovery starts
  // with a reset.
  std::optional<Instant> reset_sent_at_;
  Instant last_initialized_at_;
  std::optional<Instant> last_ping_at_;
  Data ping_frame_;
  std::uint8_t state_log_ticks_ = 0;
};

}  // namespace

// Writes the line to the log under its source and passes the bare text on as a lab error. The
// prefix appears in the log only.
void tell_lab(const std::string& source, std::string_view line_prefix, const std::string& text,
              const orv_events::events::Sender& global) {
  orv_util::log::from_source(*ORV_LOG, Level::err, source, "{}{}", line_prefix, text);
  if (auto r = orv_app_lib::handlers::report_lab_error(text, global); !r) ORV_LOG->error("{}", r.error().debug());
}

// Gives the link its own strand and starts it. The coroutine holds one shared pointer and the
// caller gets another, so the link outlives whichever lets go first. The link must be made by
// make_shared, since forwarding calls shared_from_this.
std::shared_ptr<WorkerTask> DeviceCommWorker::spawn(const asio::any_io_executor& ex, orv_events::events::Sender global,
                                                    EventSender local, EventReceiver commands, EventSender hal) const {
  auto strand = asio::make_strand(ex);
  auto link = std::make_shared<Link>(strand, *this, std::move(global), std::move(local), std::move(commands),
                                     std::move(hal));
  asio::co_spawn(
      strand, [link]() -> awaitable<void> { co_await link->run(); }, orv_util::LogEscaped(ORV_LOG, "serial link"));
  return link;
}

}  // namespace orv_bg::comm::serial::worker
