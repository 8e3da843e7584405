/*
 * Hands the desktop seams to the application and the form, then runs Qt's event loop.
 */
#include "app/FormKolvastra.h"
#include "app/StudyFolder.h"
#include "app/TesmarinApplication.h"

int main(int argc, char** argv)
{
    // Comes first because widgets and applicationDirPath() need a live application object.
    qm::app::TTesmarinApplication application(argc, argv);
    qm::app::TFormSeams seams = qm::app::DesktopSeams();
    application.ShowError = seams.ShowMessage;
    seams.DatabaseFolder =
        qm::app::StudyDatabaseFolder(QCoreApplication::arguments(), QCoreApplication::applicationDirPath());
    qm::app::TForm1 form(std::move(seams));
    form.show();
    return QApplication::exec();
}
