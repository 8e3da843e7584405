#pragma once
// The study program's application: an engine error that reaches the event loop shows its message and
// the program carries on.

#include <QApplication>

#include <functional>

namespace qm::app
{

class TTesmarinApplication : public QApplication
{
  public:
    TTesmarinApplication(int& aArgc, char** aArgv);

    // Shows the message of an error no handler caught.
    std::function<void(const QString& aMessage)> ShowError;

    bool notify(QObject* aReceiver, QEvent* aEvent) override;
};

} // namespace qm::app
