#include "kit/worker.h"
#include "platform/vault.h"

namespace brelo {

// The asynchronous forms: the blocking work runs on a worker; the vault's key is guarded by
// its mutex, so the main thread may read it meanwhile. Each work is named before it is awaited:
// g++ 12 destroys a lambda with non-trivial captures written inside a co_await twice.

kit::Task<bool> Vault::openWithSystem() {
  Vault* self = this;
  auto work = kit::onWorker([self] { return self->openWithSystemNow(); });
  co_return co_await std::move(work);
}

kit::Task<bool> Vault::openWithPassphrase(std::string passphrase) {
  Vault* self = this;
  auto secret = std::make_shared<std::string>(std::move(passphrase));
  // Named before awaiting: g++ 12 destroys a co_await lambda temporary with non-trivial
  // captures twice.
  auto work = kit::onWorker([self, secret] { return self->openWithPassphraseNow(*secret); });
  bool opened = co_await std::move(work);
  sealed::wipe(*secret);
  co_return opened;
}

kit::Task<void> Vault::setPassphrase(std::string passphrase) {
  Vault* self = this;
  auto secret = std::make_shared<std::string>(std::move(passphrase));
  auto work = kit::onWorker([self, secret] { self->setPassphraseNow(*secret); });
  co_await std::move(work);
  sealed::wipe(*secret);
}

kit::Task<void> Vault::createWithPassphrase(std::string passphrase) {
  Vault* self = this;
  auto secret = std::make_shared<std::string>(std::move(passphrase));
  auto work = kit::onWorker([self, secret] { self->createWithPassphraseNow(*secret); });
  co_await std::move(work);
  sealed::wipe(*secret);
}

kit::Task<void> Vault::removePassphrase() {
  Vault* self = this;
  auto work = kit::onWorker([self] { self->removePassphraseNow(); });
  co_await std::move(work);
}

}  // namespace brelo
