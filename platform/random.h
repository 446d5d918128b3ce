#pragma once

#include <QByteArray>

namespace kg {

// Cryptographically secure random bytes from the operating system.
QByteArray secureRandomBytes(int count);

} // namespace kg
