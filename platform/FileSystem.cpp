/*
 * Holds the file-system logic that doesn't depend on a particular implementation: share-mode
 * rules, argument checks for file operations, case-insensitive name look-up, error raising and the
 * process-wide default instance. Path resolution walks a path one component at a time through
 * FindName, which tries the exact spelling before it compares a folder listing. Failed checks go
 * through RaiseError, so their messages share one form: operation, quoted path, system text. The
 * default instance is the one piece of shared state, kept in an atomic pointer.
 */
#include "platform/FileSystem.h"

#include "platform/PosixFileSystem.h"
#include "platform/WideStrings.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qm
{

// Each open must be permitted by the other's share mode, so the test runs both ways and the order
// of the two opens doesn't matter. Two readers still conflict if either one is Exclusive. A mode
// that is neither Exclusive nor Shared admits readers but no writers.
bool SharesCompatible(FileAccess access, FileShare share, FileAccess otherAccess, FileShare otherShare)
{
    auto reads = [](FileAccess a) { return a != FileAccess::Write; };
    auto writes = [](FileAccess a) { return a != FileAccess::Read; };
    auto sharesRead = [](FileShare s) { return s != FileShare::Exclusive; };
    auto sharesWrite = [](FileShare s) { return s == FileShare::Shared; };
    return !(reads(access) && !sharesRead(otherShare)) && !(writes(access) && !sharesWrite(otherShare)) &&
           !(reads(otherAccess) && !sharesRead(share)) && !(writes(otherAccess) && !sharesWrite(share));
}

void File::ReadExactAt(uint64_t offset, void* buffer, size_t count)
{
    size_t got = ReadAt(offset, buffer, count);
    if (got != count)
        throw EOSError(u"ReadExactAt (\"" + fPath + u"\"): short read, " + Utf8ToUtf16(std::to_string(got)) +
                           u" of " + Utf8ToUtf16(std::to_string(count)) + u" bytes",
                       EIO);
}

void File::CheckRead(uint64_t offset) const
{
    if (fAccess == FileAccess::Write) FileSystem::RaiseError(EBADF, u"Read", fPath);
    if (offset > uint64_t(std::numeric_limits<int64_t>::max()))
        FileSystem::RaiseError(EINVAL, u"Read", fPath);
}

// A write may end exactly at ShareLockBase but not beyond it. The offset is compared first so that
// the subtraction can't wrap around, and adding offset and count, which could overflow, is
// avoided.
void File::CheckWrite(uint64_t offset, size_t count) const
{
    if (fAccess == FileAccess::Read) FileSystem::RaiseError(EBADF, u"Write", fPath);
    if (offset > ShareLockBase || count > ShareLockBase - offset)
        FileSystem::RaiseError(EFBIG, u"Write", fPath);
}

void File::CheckSetSize(uint64_t size) const
{
    if (fAccess == FileAccess::Read) FileSystem::RaiseError(EBADF, u"SetSize", fPath);
    if (size > ShareLockBase) FileSystem::RaiseError(EFBIG, u"SetSize", fPath);
}

// Applies the same limits as CheckWrite but answers false instead of raising, and also refuses an
// empty range.
bool File::MayDiscard(uint64_t offset, uint64_t length) const
{
    return fAccess != FileAccess::Read && length != 0 && offset <= ShareLockBase &&
           length <= ShareLockBase - offset;
}

// An exact match wins over one that differs in case. With "README" and "readme" in the folder,
// "readme" finds itself, while "ReadMe" finds whichever is listed first. An empty folder means the
// current directory. Errors from the listing reach the caller.
std::optional<std::u16string> FileSystem::FindName(const std::u16string& folder, const std::u16string& name)
{
    if (name.empty()) return std::nullopt;
    if (!folder.empty())
    {
        // A name that is there as given is its own spelling: one look-up, not a listing of the folder.
        FileInfo info;
        try
        {
            if (GetFileInfo(folder.back() == u'/' ? folder + name : folder + u'/' + name, info)) return name;
        }
        catch (const EOSError&)
        {
            // the listing below decides
        }
    }
    if (!DirectoryExists(folder.empty() ? u"." : folder)) return std::nullopt;
    std::optional<std::u16string> found;
    for (const FileInfo& entry : ListDirectory(folder))
    {
        if (entry.Name == name) return entry.Name;
        // The loop goes on after a case-insensitive match, because an exact one may still follow.
        if (!found && NamesEqualIgnoreCase(entry.Name, name))
            found = entry.Name; // listing is sorted, so the first match is the smallest
    }
    return found;
}

// Corrects the spelling as far as the path exists and keeps the rest as given, so it also serves
// files yet to be created. If only "/data" exists, "/Data/New/x" becomes "/data/New/x". Repeated
// and trailing slashes are kept.
std::u16string FileSystem::ResolvePathCase(const std::u16string& path)
{
    std::u16string result;
    size_t pos = 0;
    if (!path.empty() && path[0] == u'/')
    {
        result = u"/";
        pos = 1;
    }
    while (pos < path.size())
    {
        size_t end = path.find(u'/', pos);
        std::u16string component =
            path.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos);
        // Empty, "." and ".." components are copied without a look-up, since they aren't names to
        // be matched.
        if (!component.empty() && component != u"." && component != u"..")
        {
            std::optional<std::u16string> found;
            try
            {
                found = FindName(result, component);
            }
            catch (const EOSError&)
            {
                // an unreadable folder resolves nothing further; the open reports the real error
            }
            if (!found) return result + path.substr(pos);
            component = *found;
        }
        result += component;
        if (end == std::u16string::npos) break;
        result += u'/';
        pos = end + 1;
    }
    return result;
}

bool FileSystem::NamesEqualIgnoreCase(std::u16string_view a, std::u16string_view b)
{
    return CompareNamesIgnoreCase(a, b) == 0;
}

// Compares by folded code point, so surrogate pairs count as one character, and a name that is a
// prefix of the other sorts first. Folding maps one character to one, so "ß" doesn't equal "ss".
// NamesEqualIgnoreCase relies on this function, which keeps equality and ordering consistent.
int FileSystem::CompareNamesIgnoreCase(std::u16string_view a, std::u16string_view b)
{
    // ASCII folds without ICU's case tables; a non-ASCII letter may still fold to ASCII (the Kelvin
    // sign to 'k').
    auto fold = [](UChar32 c) -> UChar32
    {
        if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
        return u_foldCase(c, U_FOLD_CASE_DEFAULT);
    };
    int32_t i = 0, j = 0;
    const int32_t la = int32_t(a.size()), lb = int32_t(b.size());
    while (i < la && j < lb)
    {
        UChar32 ca, cb;
        U16_NEXT(a.data(), i, la, ca);
        U16_NEXT(b.data(), j, lb, cb);
        if (ca == cb) continue;
        const UChar32 fa = fold(ca), fb = fold(cb);
        if (fa != fb) return fa < fb ? -1 : 1;
    }
    return i < la ? 1 : j < lb ? -1 : 0;
}

std::u16string FileSystem::ErrorText(uint32_t errorCode)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(int(errorCode), buffer, sizeof buffer);
    // The conversion copies the text before the local buffer goes away.
    return Utf8ToUtf16(text);
}

void FileSystem::RaiseError(int errorCode, std::u16string_view operation, std::u16string_view path)
{
    std::u16string message(operation);
    message += u" (\"";
    message += path;
    message += u"\"): ";
    message += ErrorText(uint32_t(errorCode));
    throw EOSError(std::move(message), uint32_t(errorCode));
}

void FileSystem::RaiseError(int errorCode, std::u16string_view operation, std::u16string_view path,
                            std::u16string_view path2)
{
    // Both paths inside the one pair of quotes: Rename ("a" -> "b").
    std::u16string paths(path);
    paths += u"\" -> \"";
    paths += path2;
    RaiseError(errorCode, operation, paths);
}

void FileSystem::RaiseSharingViolation(std::u16string_view path)
{
    std::u16string message(u"Open (\"");
    message += path;
    message += u"\"): the file is in use by another open with a conflicting share mode";
    throw ESharingViolation(std::move(message), uint32_t(EBUSY));
}

namespace
{
// Null stands for the POSIX instance. The pointer isn't owned: whoever installs a file system must
// keep it alive while it is in use.
std::atomic<FileSystem*> gDefault{nullptr};
}

FileSystem& DefaultFileSystem()
{
    FileSystem* fs = gDefault.load(std::memory_order_acquire);
    return fs ? *fs : PosixFileSystem::Instance();
}

// Never returns null, so the result can be passed back later to restore the earlier state. Passing
// null selects the POSIX instance. The release half of the exchange pairs with the acquire load in
// DefaultFileSystem, so a thread that sees the new pointer also sees the object's construction.
FileSystem* SetDefaultFileSystem(FileSystem* fs)
{
    FileSystem* previous = gDefault.exchange(fs, std::memory_order_acq_rel);
    return previous ? previous : &PosixFileSystem::Instance();
}

} // namespace qm
