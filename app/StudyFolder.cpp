/*
 * Picks the database folder from the first source that gives a non-empty value.
 */
#include "app/StudyFolder.h"

#include <QtGlobal>

namespace qm::app
{

QString StudyDatabaseFolder(const QStringList& aArguments, const QString& aExecutableFolder)
{
    // A missing option gives -1 and index 0 is the program, so both fail the test.
    const qsizetype option = aArguments.indexOf(QLatin1String(cDatabaseFolderOption));
    if (option > 0 && option + 1 < aArguments.size() && !aArguments[option + 1].isEmpty())
        return aArguments[option + 1];
    const QString variable = qEnvironmentVariable(cDatabaseFolderVariable);
    return variable.isEmpty() ? aExecutableFolder : variable;
}

} // namespace qm::app
