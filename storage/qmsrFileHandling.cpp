/*
 * Thin helpers for file deletion, renaming and path building. An operating-system error from the
 * file system is caught and raised again as EqmFileManagementException, with the operation's own
 * code and the names involved; other exceptions pass through unchanged.
 */
#include "storage/qmsrFileHandling.h"

#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace qm
{

void qmDeleteFile(const std::u16string& aFileName)
{
    try
    {
        DefaultFileSystem().DeleteFile(aFileName);
    }
    catch (const EOSError& e)
    {
        throw EqmFileManagementException(TqmOSErrorInit{
            qmDeleteFileErrorCode, Format(u"DeleteFile (\"%s\")", {aFileName}), int(e.ErrorCode())});
    }
}

void qmRenameFile(const std::u16string& aOldName, const std::u16string& aNewName)
{
    try
    {
        DefaultFileSystem().Rename(aOldName, aNewName, false);
    }
    catch (const EOSError& e)
    {
        throw EqmFileManagementException(TqmOSErrorInit{
            qmRenameFileErrorCode, Format(u"RenameFile (from \"%s\" to \"%s\")", {aOldName, aNewName}),
            int(e.ErrorCode())});
    }
}

std::u16string qmJoinPath(std::u16string_view aFolder, std::u16string_view aName)
{
    std::u16string r(aFolder);
    // An empty folder gets no slash, since "/" and the name would turn a relative name into one
    // under the root.
    if (!r.empty() && r.back() != u'/') r += u'/';
    r += aName;
    return r;
}

std::u16string qmJoinExtension(std::u16string_view aName, std::u16string_view aExtension)
{
    std::u16string r(aName);
    r += u'.';
    r += aExtension;
    return r;
}

} // namespace qm
