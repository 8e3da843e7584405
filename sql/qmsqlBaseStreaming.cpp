/*
 * Turns trees of SQL nodes into bytes and back. WriteNode puts a header before each node and lets
 * the node save its own fields, which may call the writer again for children; ReadNode mirrors
 * this, creating the node by class name through the registry and letting it load itself. Writer
 * and reader must therefore agree on the order and width of every value. The registry has to hold
 * a class before a record of it can be read, which TqmSqlPSMUnitClasses arranges with counted
 * starts and stops.
 */
#include "sql/qmsqlBaseStreaming.h"

#include "foundation/qmllList.h"
#include "platform/CodePages.h"
#include "platform/Format.h"

#include <algorithm>
#include <memory>

namespace qm
{

namespace
{

template <class T> void WriteLittleEndian(TStream& aStream, T aValue)
{
    uint8_t bytes[sizeof(T)];
    // Shifting picks the bytes by value, so the result doesn't depend on the machine's byte order:
    // an int32_t of 258 gives 02 01 00 00, and -1 gives four FF bytes.
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = uint8_t(uint64_t(aValue) >> (8 * i));
    aStream.WriteBuffer(bytes, sizeof(T));
}

template <class T> T FromLittleEndian(const uint8_t* aBytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= uint64_t(aBytes[i]) << (8 * i);
    // The cast narrows to T's width and brings the sign back: four FF bytes read as int32_t give
    // -1.
    return T(value);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Writer

void TqmSqlPSMWriter::WriteBool(bool aValue)
{
    WriteByte(aValue ? 1 : 0);
}

void TqmSqlPSMWriter::WriteByte(uint8_t aValue)
{
    FTargetStream.WriteBuffer(&aValue, 1);
}

void TqmSqlPSMWriter::WriteInt(int32_t aValue)
{
    WriteLittleEndian(FTargetStream, aValue);
}

void TqmSqlPSMWriter::WriteInt64(int64_t aValue)
{
    WriteLittleEndian(FTargetStream, aValue);
}

void TqmSqlPSMWriter::WriteLString(std::u16string_view aValue)
{
    std::string bytes = UnicodeToAnsi(aValue);
    // The length counts the converted ANSI bytes, not the UTF-16 units of aValue, as the two can
    // differ.
    WriteInt(int32_t(bytes.size()));
    FTargetStream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

void TqmSqlPSMWriter::WritePString(std::u16string_view aValue)
{
    std::string bytes = UnicodeToAnsi(aValue);
    // The cut comes after the conversion, because the one-byte length counts ANSI bytes: 300 bytes
    // are stored as 255.
    bytes.resize(std::min<size_t>(bytes.size(), 255));
    WriteByte(uint8_t(bytes.size()));
    FTargetStream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

void TqmSqlPSMWriter::WriteWString(std::u16string_view aValue)
{
    // The count is in UTF-16 units, not bytes: "ab" writes a count of 2 and takes 8 bytes in all.
    WriteInt(int32_t(aValue.size()));
    for (char16_t c : aValue)
        WriteLittleEndian(FTargetStream, uint16_t(c));
}

void TqmSqlPSMWriter::WriteNode(TqmSqlNode& Node)
{
    // The marker comes first because ReadNode tells the record forms apart by their first byte.
    WriteByte(qmSqlPSMNodeMarker);
    WriteInt(Node.GetVersion());
    WritePString(Node.ClassName());
    Node.SaveToStream(*this);
}

void TqmSqlPSMWriter::WriteNodeOpt(TqmSqlNode* Node)
{
    WriteBool(Node != nullptr);
    if (Node) WriteNode(*Node);
}

// ---------------------------------------------------------------------------------------------------
// Reader

void TqmSqlPSMReader::RaiseDamaged(std::u16string_view aReason)
{
    throw EqmInternalSQLException(qmSqlDamagedTreeErrorCode,
                                  u"The stored SQL node tree is damaged: %s (at byte %d)",
                                  {aReason, FSourceStream.Position()});
}

int64_t TqmSqlPSMReader::BytesLeft()
{
    // A position beyond the end counts as nothing left rather than a negative number.
    return std::max<int64_t>(0, FSourceStream.Size() - FSourceStream.Position());
}

void TqmSqlPSMReader::Need(int64_t aCount, const char16_t* aWhat)
{
    // Negative counts are refused here too, so callers can pass a length straight from the stream.
    if (aCount < 0 || aCount > BytesLeft())
        RaiseDamaged(Format(u"%s of %d bytes where %d are left", {aWhat, aCount, BytesLeft()}));
}

void TqmSqlPSMReader::ReadRaw(void* aBuffer, int64_t aCount, const char16_t* aWhat)
{
    Need(aCount, aWhat);
    FSourceStream.ReadBuffer(aBuffer, aCount);
}

bool TqmSqlPSMReader::ReadBool()
{
    uint8_t value = ReadByte();
    if (value > 1) RaiseDamaged(Format(u"a Boolean of value %d", {int(value)}));
    return value == 1;
}

uint8_t TqmSqlPSMReader::ReadByte()
{
    uint8_t value;
    ReadRaw(&value, 1, u"a byte");
    return value;
}

int32_t TqmSqlPSMReader::ReadInt()
{
    uint8_t bytes[4];
    ReadRaw(bytes, 4, u"an integer");
    return FromLittleEndian<int32_t>(bytes);
}

int64_t TqmSqlPSMReader::ReadInt64()
{
    uint8_t bytes[8];
    ReadRaw(bytes, 8, u"a 64-bit integer");
    return FromLittleEndian<int64_t>(bytes);
}

std::u16string TqmSqlPSMReader::ReadLString()
{
    int32_t length = ReadInt();
    // The check comes before the allocation, so a damaged length raises instead of requesting a
    // huge buffer.
    Need(length, u"a string");
    std::string bytes(size_t(length), '\0');
    FSourceStream.ReadBuffer(bytes.data(), length);
    return AnsiToUnicode(bytes);
}

std::u16string TqmSqlPSMReader::ReadPString()
{
    uint8_t length = ReadByte();
    std::string bytes(length, '\0');
    ReadRaw(bytes.data(), length, u"a short string");
    return AnsiToUnicode(bytes);
}

std::u16string TqmSqlPSMReader::ReadWString()
{
    int32_t count = ReadInt();
    // Widening before the multiplication avoids int32 overflow: a count of 1,500,000,000 asks for
    // 3,000,000,000 bytes. A negative count stays negative and is refused.
    Need(int64_t(count) * 2, u"a wide string");
    std::u16string text(size_t(count), u'\0');
    std::vector<uint8_t> bytes(size_t(count) * 2);
    FSourceStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = FromLittleEndian<uint16_t>(&bytes[2 * i]);
    return text;
}

int32_t TqmSqlPSMReader::ReadCount(int32_t aMinItemBytes)
{
    int32_t count = ReadInt();
    // With aMinItemBytes 8 and 39 bytes left, a count of 5 needs 40 and raises. The minimum of 1
    // keeps the check working when a caller passes 0 or less.
    if (count < 0 || int64_t(count) * std::max(aMinItemBytes, 1) > BytesLeft())
        RaiseDamaged(Format(u"a count of %d items where %d bytes are left", {count, BytesLeft()}));
    return count;
}

TqmSqlNode* TqmSqlPSMReader::ReadNode(TqmSqlNode* AOwner)
{
    // FNesting counts the records still being read around this one. Checking it before going
    // deeper bounds the recursion through LoadFromStream, which a damaged stream could otherwise
    // drive until the stack runs out.
    if (FNesting > qmSqlMaxNodeDepth)
        RaiseDamaged(Format(u"nodes nested more than %d levels deep", {qmSqlMaxNodeDepth}));
    int32_t version = 1;
    uint8_t first = ReadByte();
    std::u16string className;
    if (first == qmSqlPSMNodeMarker)
    {
        version = ReadInt();
        className = ReadPString();
    }
    else
    {
        // Without the marker, the byte already read is the name's length. A length of 0 leaves the
        // name empty, and the PString that follows supplies it.
        std::string bytes(first, '\0');
        ReadRaw(bytes.data(), first, u"a class name");
        className = AnsiToUnicode(bytes);
    }
    if (className.empty()) className = ReadPString();
    if (className.empty()) RaiseDamaged(u"a node record without class name");

    // This stands outside the try block: an unregistered name raises here, when there is no node
    // to free and no state to restore.
    TqmSqlNode* node = CreatePSMNode(className, AOwner);
    int32_t savedVersion = FVersion;
    ++FNesting;
    try
    {
        // The highest readable version is known only from the node itself, so the check follows
        // its creation and sits inside the try, where a failure frees the node.
        if (version < 1 || version > node->HighestVersion())
            RaiseDamaged(Format(u"a %s node of version %d (this engine reads versions 1 to %d)",
                                {className, version, node->HighestVersion()}));
        // Child records set FVersion in turn. Restoring it on both ways out lets a parent of
        // version 2 go on reading its fields as version 2 after a child of version 1.
        FVersion = version;
        node->LoadFromStream(*this);
    }
    catch (...)
    {
        --FNesting;
        FVersion = savedVersion;
        TqmSqlNode::FreeNode(node);
        throw;
    }
    --FNesting;
    FVersion = savedVersion;
    return node;
}

TqmSqlNode* TqmSqlPSMReader::ReadNodeOpt(TqmSqlNode* AOwner)
{
    return ReadBool() ? ReadNode(AOwner) : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Registry

namespace
{

// Created on first registration, freed when the last class leaves.
std::unique_ptr<TqmFastStringListIC> gPSMClasses;

} // namespace

void RegisterPSMNodeClass(TqmClass NodeClass)
{
    if (!dynamic_cast<const TqmSqlNodeClassInfo*>(NodeClass))
        throw EAssertionFailed(NodeClass->ClassName() + u" is no node class");
    if (!gPSMClasses) gPSMClasses = std::make_unique<TqmFastStringListIC>(dupAccept);
    int index;
    // The list was created with dupAccept and wouldn't refuse a second entry, so the name is
    // looked up first.
    if (gPSMClasses->Find(NodeClass->ClassName(), index))
        throw EqmInternalSQLException(u"Class already registered");
    gPSMClasses->AddObject(NodeClass->ClassName(), const_cast<TqmClassInfo*>(NodeClass));
}

void UnregisterPSMNodeClass(TqmClass NodeClass)
{
    int index;
    if (!gPSMClasses || !gPSMClasses->Find(NodeClass->ClassName(), index)) return;
    // The entry goes only if it is this very class; another class registered under the same name
    // stays.
    if (gPSMClasses->Objects(index) == NodeClass) gPSMClasses->Delete(index);
    if (gPSMClasses->Count() == 0) gPSMClasses.reset();
}

TqmSqlNode* CreatePSMNode(std::u16string_view ClassName, TqmSqlNode* AOwner)
{
    if (ClassName.empty()) return nullptr;
    int index;
    if (!gPSMClasses || !gPSMClasses->Find(ClassName, index))
        throw EqmInternalSQLException(u"Type %s is not registered with the PSM streaming system",
                                      {ClassName});
    // The static cast relies on RegisterPSMNodeClass having admitted nothing but node class
    // records.
    auto* info = static_cast<const TqmSqlNodeClassInfo*>(gPSMClasses->Objects(index));
    if (!info->Create)
        throw EAssertionFailed(u"The abstract class " + info->ClassName() + u" cannot be streamed");
    return info->Create(AOwner);
}

void TqmSqlPSMUnitClasses::Start()
{
    std::lock_guard lock(fLock);
    if (fStarts > 0)
    {
        ++fStarts;
        return;
    }
    std::vector<TqmClass> classes = fClasses();
    size_t registered = 0;
    try
    {
        for (; registered < classes.size(); ++registered)
            RegisterPSMNodeClass(classes[registered]);
    }
    catch (...)
    {
        // Only the classes this call registered are taken back, last first: if the third fails,
        // registered is 2 and entries 1 and 0 leave. fStarts stays 0, so a later Start tries
        // again.
        while (registered > 0)
            UnregisterPSMNodeClass(classes[--registered]);
        throw;
    }
    fStarts = 1;
}

void TqmSqlPSMUnitClasses::Stop()
{
    std::lock_guard lock(fLock);
    // A stop without a start does nothing, and after three starts only the third stop unregisters.
    if (fStarts == 0 || --fStarts > 0) return;
    for (TqmClass cls : fClasses())
        UnregisterPSMNodeClass(cls);
}

} // namespace qm
