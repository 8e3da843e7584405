#pragma once
// Deleting and renaming files, and joining paths, for the storage units.

#include "storage/qmsrTypes.h"

#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmFileManagementException, EqmServerOSException)

inline constexpr uint32_t qmDeleteFileErrorCode = 15393;
inline constexpr uint32_t qmRenameFileErrorCode = 15394;

// Deletes a file through the default file system; a failure raises EqmFileManagementException 15393
// for the operating-system error, with the action "DeleteFile ("<name>")".
void qmDeleteFile(const std::u16string& aFileName);
// Renames a file (an existing target is not replaced); a failure raises EqmFileManagementException
// 15394 with the action "RenameFile (from "<old>" to "<new>")".
void qmRenameFile(const std::u16string& aOldName, const std::u16string& aNewName);
// aFolder, '/' and aName; no '/' is inserted when aFolder is empty or already ends with one.
std::u16string qmJoinPath(std::u16string_view aFolder, std::u16string_view aName);
// aName + "." + aExtension.
std::u16string qmJoinExtension(std::u16string_view aName, std::u16string_view aExtension);

} // namespace qm
