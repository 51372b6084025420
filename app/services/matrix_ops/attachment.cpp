// The attachment read lives apart from the other operations: it needs the crypto layer to open
// encrypted files, and only its callers link that layer.
#include <nlohmann/json.hpp>

#include "matrix/crypto/attachment.h"
#include "matrix/matrix_error.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo::ops {

kit::Task<std::string> attachment(Client& client, const Event& event) {
  const nlohmann::json& content = event.content();
  if (auto file = content.find("file"); file != content.end()) {
    // An encrypted file: its url sits in the file description, and the bytes are checked against
    // its hash before they are decrypted.
    auto url = file->is_object() ? file->find("url") : file->end();
    if (!file->is_object() || url == file->end() || !url->is_string())
      throw matrix::MatrixError(0, kNoAttachment, "the encrypted file has no url");
    matrix::MediaBytes media = co_await client.download(url->get<std::string>());
    co_return matrix::crypto::decryptAttachment(media.bytes, *file);
  }
  auto url = content.find("url");
  if (url == content.end() || !url->is_string())
    throw matrix::MatrixError(0, kNoAttachment, "the event has no attachment");
  matrix::MediaBytes media = co_await client.download(url->get<std::string>());
  co_return std::move(media.bytes);
}

}  // namespace brelo::ops
