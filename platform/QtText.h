#pragma once
// Text between std::string and QString for the widgets (header only: the rest of
// platform/ has no Qt). Paths and the messages that name them are bytes in the
// file-name encoding; QFile's conversions keep names that are not valid in the
// locale's encoding intact both ways.
#include <QFile>
#include <QString>
#include <string>

namespace pelmora {

inline QString ToQ(const std::string& s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}

inline std::string FromQ(const QString& s) {
    return QFile::encodeName(s).toStdString();
}

} // namespace pelmora
