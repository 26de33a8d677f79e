// How the device code reaches one phone: connections to its ports and its pairing record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tethra/device_connection.hpp"
#include "tethra/pairing_file.hpp"
#include "tethra/usbmuxd/address.hpp"
#include "tethra/usbmuxd/device.hpp"

namespace tethra {

inline constexpr std::uint16_t kLockdownPort = 62078;

// Shared by reference; every operation is safe to call from several threads at once.
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  virtual std::string debug_form() const = 0;
  // A new connection to `port`; throws TethraError.
  virtual DeviceConnection connect(std::uint16_t port) const = 0;
  virtual std::string_view label() const = 0;
  // The phone's record, asked for afresh at each call; throws TethraError.
  virtual PairingFile get_pairing_file() const = 0;
};

// Reaches the phone through usbmuxd; opens a usbmuxd connection of its own per operation and
// holds none between calls, so a phone that stops answering blocks only its own caller.
class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label)
      : addr_(std::move(addr)),
        tag_(tag),
        udid_(std::move(udid)),
        device_id_(device_id),
        label_(std::move(label)) {}

  std::string debug_form() const override;
  DeviceConnection connect(std::uint16_t port) const override;
  std::string_view label() const override { return label_; }
  PairingFile get_pairing_file() const override;

  const usbmuxd::UsbmuxdAddr& addr() const noexcept { return addr_; }
  std::uint32_t tag() const noexcept { return tag_; }
  const std::string& udid() const noexcept { return udid_; }
  std::uint32_t device_id() const noexcept { return device_id_; }

 private:
  usbmuxd::UsbmuxdAddr addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
};

UsbmuxdProvider to_provider(const usbmuxd::UsbmuxdDevice& device, usbmuxd::UsbmuxdAddr addr,
                            std::string label);

}  // namespace tethra
