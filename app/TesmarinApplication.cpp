/*
 * Sets the application's name and font, and catches exceptions at event delivery, so a failing
 * handler ends its own event but not the event loop.
 */
#include "app/TesmarinApplication.h"

#include "platform/Exceptions.h"

#include <QFont>

#include <exception>

namespace qm::app
{

TTesmarinApplication::TTesmarinApplication(int& aArgc, char** aArgv) : QApplication(aArgc, aArgv)
{
    setApplicationName("Tesmarin");
    // Message boxes draw Japanese with the window's family.
    setFont(QFont("Noto Sans CJK JP", font().pointSize()));
}

// The caught error goes to ShowError, or is dropped if that is empty; the event then counts as not
// handled.
bool TTesmarinApplication::notify(QObject* aReceiver, QEvent* aEvent)
{
    try
    {
        return QApplication::notify(aReceiver, aEvent);
    }
    catch (const Exception& e)
    {
        if (ShowError) ShowError(QString::fromStdU16String(e.Message()));
    }
    catch (const std::exception& e)
    {
        if (ShowError) ShowError(QString::fromUtf8(e.what()));
    }
    return false;
}

} // namespace qm::app
