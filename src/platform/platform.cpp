#include "platform/platform.h"

#include <atomic>

namespace quillfen::platform {

namespace {

const Host& real() {
  static const Host instance = real_host();
  return instance;
}

std::atomic<const Host*> current{nullptr};

}  // namespace

const Host& host() {
  const Host* installed = current.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : real();
}

ScopedHost::ScopedHost(Host fake) : fake_(std::move(fake)), previous_(current.load(std::memory_order_acquire)) {
  current.store(&fake_, std::memory_order_release);
}

ScopedHost::~ScopedHost() { current.store(previous_, std::memory_order_release); }

}  // namespace quillfen::platform
