/*
 * Fills a byte array of the requested length from Qt's system generator, drawing one value in
 * 0–255 per byte.
 */
#include "platform/random.h"

#include <QRandomGenerator>

namespace kg {

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    auto* gen = QRandomGenerator::system();
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(gen->bounded(256));
    return bytes;
}

} // namespace kg
