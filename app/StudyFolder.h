#pragma once
// Where the study program finds its database: the folder given with "--db-dir FOLDER", else the one in
// the environment variable TESMARIN_DB_DIR, else the folder that holds the executable. Tests and
// benchmarks point the program at a database of their own with the first two.

#include <QString>
#include <QStringList>

namespace qm::app
{

inline constexpr char cDatabaseFolderOption[] = "--db-dir";
inline constexpr char cDatabaseFolderVariable[] = "TESMARIN_DB_DIR";

// aArguments as QCoreApplication::arguments() gives them (the program first); aExecutableFolder is
// the default.
QString StudyDatabaseFolder(const QStringList& aArguments, const QString& aExecutableFolder);

} // namespace qm::app
