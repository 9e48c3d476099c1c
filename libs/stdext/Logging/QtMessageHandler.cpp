/*
 * Converts each Qt message to UTF-8 and hands it to the log that getLog() returns on that call, at
 * a level chosen from the message type.
 */
#include "stdext/Logging/QtMessageHandler.h"

#include "stdext/Logging/Log.h"

#include <QByteArray>
#include <QString>

#include <string>

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QByteArray utf8 = message.toUtf8();
    // Built from the byte count, so an embedded NUL byte stays in the text.
    const std::string text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    stdext::Log& log = stdext::getLog();
    switch (type) {
    case QtWarningMsg:
        log.warning(text);
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        log.error(text);
        break;
    case QtInfoMsg:
        log.info(text);
        break;
    case QtDebugMsg:
    default:
        log.debug(text);
        break;
    }
}
