#pragma once
// The binary form of a node tree, in which stored procedures, functions, triggers and views keep their
// parsed trees, and the process-wide registry that maps class names in the stream back to node
// classes.
//
// Primitive values (integers little-endian):
//   Boolean       1 byte, 0 or 1
//   byte          1 byte
//   integer       4 bytes, signed
//   int64         8 bytes, signed
//   LString       int32 byte length, then the text in the system ANSI code page (no terminator)
//   PString       1 length byte (0-255), then that many ANSI bytes
//   WString       int32 character count, then the UTF-16LE characters
//   node          a node record
//   optional node Boolean presence, then a node record when True
//
// Node record: byte $FF; int32 version (GetVersion of the node); PString class name (at most 255
// characters); the node's own fields as its SaveToStream writes them (children as node records, lists
// as an int32 count and the records). An older record has no marker and no version: its first byte is
// the class name's length byte and its version is 1. An empty class name is followed by a second
// PString that names the class.
//
// The stream carries no checksum, so the reader trusts nothing: every count, length and nesting level
// is checked against the bytes left, and a damaged stream raises EqmInternalSQLException with code
// qmSqlDamagedTreeErrorCode and the reason, never a crash or a read past the end.

#include "foundation/qmllComponent.h"
#include "platform/Stream.h"
#include "sql/qmsqlBase.h"

#include <cstdint>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

namespace qm
{

inline constexpr uint8_t qmSqlPSMNodeMarker = 0xFF;
// The fewest bytes a node record takes (the older form: a length byte and a one-character name).
inline constexpr int32_t qmSqlPSMMinNodeRecord = 2;
// "Corrupt file - other than header." with the reason as its message.
inline constexpr uint32_t qmSqlDamagedTreeErrorCode = 8962;

class TqmSqlPSMWriter : public TqmObject
{
  public:
    explicit TqmSqlPSMWriter(TStream& TargetStream) : FTargetStream(TargetStream) {}

    void WriteBool(bool aValue);
    void WriteByte(uint8_t aValue);
    void WriteInt(int32_t aValue);
    void WriteInt64(int64_t aValue);
    void WriteLString(std::u16string_view aValue);
    // Cut to 255 bytes.
    void WritePString(std::u16string_view aValue);
    void WriteWString(std::u16string_view aValue);
    // The record header, then the node's SaveToStream.
    void WriteNode(TqmSqlNode& Node);
    void WriteNodeOpt(TqmSqlNode* Node);

  private:
    TStream& FTargetStream;
};

class TqmSqlPSMReader : public TqmObject
{
  public:
    explicit TqmSqlPSMReader(TStream& SourceStream) : FSourceStream(SourceStream) {}

    // The version of the node record being read (1 outside any record).
    int32_t Version() const { return FVersion; }

    bool ReadBool();
    uint8_t ReadByte();
    int32_t ReadInt();
    int64_t ReadInt64();
    std::u16string ReadLString();
    std::u16string ReadPString();
    std::u16string ReadWString();
    // A node created through the registry with AOwner as its parent; the node's LoadFromStream sees the
    // record's version in Version. The node is freed when reading it fails.
    TqmSqlNode* ReadNode(TqmSqlNode* AOwner);
    // Nil after a False presence flag.
    TqmSqlNode* ReadNodeOpt(TqmSqlNode* AOwner);
    // A node that must be of class T; another class is a damaged stream.
    template <class T> T* ReadNodeOf(TqmSqlNode* AOwner)
    {
        TqmSqlNode* node = ReadNode(AOwner);
        if (auto* typed = dynamic_cast<T*>(node)) return typed;
        std::u16string found = node->ClassName();
        TqmSqlNode::FreeNode(node);
        RaiseDamaged(u"a " + found + u" where a " + T::StaticClass()->ClassName() + u" belongs");
    }
    // The count of a list whose items each take at least aMinItemBytes; a negative count or one the
    // bytes left cannot hold is a damaged stream.
    int32_t ReadCount(int32_t aMinItemBytes);

    [[noreturn]] void RaiseDamaged(std::u16string_view aReason);

  private:
    int64_t BytesLeft();
    // Raises when fewer than aCount bytes are left.
    void Need(int64_t aCount, const char16_t* aWhat);
    void ReadRaw(void* aBuffer, int64_t aCount, const char16_t* aWhat);

    TStream& FSourceStream;
    int32_t FVersion = 1;
    int32_t FNesting = 0;
};

// The registry of storable node classes by class name (case-insensitive). Registering a name twice
// raises "Class already registered". Filled at start-up, read without locks afterwards.
void RegisterPSMNodeClass(TqmClass NodeClass);
void UnregisterPSMNodeClass(TqmClass NodeClass);
// Nil for an empty name; an unregistered name raises "Type %s is not registered with the PSM streaming
// system".
TqmSqlNode* CreatePSMNode(std::u16string_view ClassName, TqmSqlNode* AOwner);

// The streamed node classes of one unit, registered in order by the unit's start. Starts are counted:
// the first registers (all or, when one fails, none), the last stop unregisters.
class TqmSqlPSMUnitClasses
{
  public:
    using TClasses = std::vector<TqmClass> (*)();
    explicit TqmSqlPSMUnitClasses(TClasses aClasses) : fClasses(aClasses) {}

    void Start();
    void Stop();

  private:
    TClasses fClasses;
    std::mutex fLock;
    int fStarts = 0;
};

} // namespace qm
