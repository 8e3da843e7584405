#include "app/TesmarinApplication.h"

#include "platform/Exceptions.h"

#include <exception>

namespace qm::app
{

TTesmarinApplication::TTesmarinApplication(int& aArgc, char** aArgv) : QApplication(aArgc, aArgv)
{
    setApplicationName("Tesmarin");
}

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
