/*
 * Hands out the process's one core creator, made on first request and shared while anybody holds
 * it; without a GBK converter it returns null after one line on standard error.
 */
#include "qel/qelImCore.h"

#include <cstdio>
#include <mutex>

#include "TGbkText.h"
#include "TqelCoreCreator.h"

std::shared_ptr<IqelCoreCreator> GetCoreCreator() {
  static std::mutex creatorLock;  // guards current
  // Held weakly, so the creator dies with its last holder and a later call makes a new one.
  static std::weak_ptr<TqelCoreCreator> current;
  const std::lock_guard<std::mutex> lock(creatorLock);
  if (auto creator = current.lock())
    return creator;
  if (!TGbkText::Available()) {
    std::fputs("qel_imcore: no GBK text converter in this Qt (it needs ICU); cannot start\n",
               stderr);
    return nullptr;
  }
  auto creator = std::make_shared<TqelCoreCreator>();
  current = creator;
  return creator;
}
