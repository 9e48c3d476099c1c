#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// A Qt message handler that forwards Qt's messages, as UTF-8, into the program
// log, stdext::getLog():
//   QtDebugMsg                  stdext::Log::debug
//   QtWarningMsg                stdext::Log::warning
//   QtCriticalMsg, QtFatalMsg   stdext::Log::error
//   QtInfoMsg                   stdext::Log::info
//   any other type              stdext::Log::debug
// The context (file, line, category) is not used. Returns in every case: what
// follows a fatal message is Qt's own. Keeps no state and takes no lock; Qt
// calls it on the thread that logs. Installed at start with
// qInstallMessageHandler(qtMessageHandler), after the file log.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
