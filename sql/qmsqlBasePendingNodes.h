#pragma once
// Node classes whose fields the parser fills but whose node operations (copy, compare, text, streamed
// form: TqmSqlPendingNode) or statement operations (bind, execute, simplify: TqmSqlPendingRun) are not
// provided yet: calling one raises the statement error "Method not implemented:" with the class and
// operation. Traverse is every class's own, since walks of a tree (the depth check among them) must reach
// every node.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseColumns.h"

#include <string>

namespace qm
{

// Raises "Method not implemented:" with the class and operation; typed so that an operation with a
// result can return it.
template <class TResult = void>
[[noreturn]] TResult RaisePendingOperation(TqmSqlNode& aNode, const char16_t* aOperation)
{
    TqmSqlNode::RaiseNotImplemented(aNode.ClassName() + u"." + aOperation);
}

template <class TBase> class TqmSqlPendingNode : public TBase
{
  public:
    using TBase::TBase;

    void Assign(TqmSqlNode&) override { Pending(u"Assign"); }
    bool Equals(TqmSqlNode*) override { return Pending<bool>(u"Equals"); }
    std::u16string ToString() override { return Pending<std::u16string>(u"ToString"); }
    void LoadFromStream(TqmSqlPSMReader&) override { Pending(u"LoadFromStream"); }
    void SaveToStream(TqmSqlPSMWriter&) override { Pending(u"SaveToStream"); }

  protected:
    template <class TResult = void> [[noreturn]] TResult Pending(const char16_t* aOperation)
    {
        RaisePendingOperation<TResult>(*this, aOperation);
    }
};

// A node whose copy, compare and text are its own but whose streamed form is not provided yet.
template <class TBase> class TqmSqlUnstreamedNode : public TBase
{
  public:
    using TBase::TBase;

    void LoadFromStream(TqmSqlPSMReader&) override { RaisePendingOperation(*this, u"LoadFromStream"); }
    void SaveToStream(TqmSqlPSMWriter&) override { RaisePendingOperation(*this, u"SaveToStream"); }
};

// The statement operations (bind, run, simplify, unbind, dependency questions) of a statement whose
// node operations are its own.
template <class TBase> class TqmSqlPendingRun : public TBase
{
  public:
    using TBase::TBase;

    void Bind(bool, TqmSqlContext*) override { RaisePendingOperation(*this, u"Bind"); }
    uint32_t Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&) override
    {
        return RaisePendingOperation<uint32_t>(*this, u"Execute");
    }
    bool RefersTo(const std::u16string&) override { return RaisePendingOperation<bool>(*this, u"RefersTo"); }
    bool RefersTo2(const std::u16string&, const std::u16string&) override
    {
        return RaisePendingOperation<bool>(*this, u"RefersTo2");
    }
    bool Simplify(TqmSqlContext*) override { return RaisePendingOperation<bool>(*this, u"Simplify"); }
    void Unbind() override { RaisePendingOperation(*this, u"Unbind"); }
};

template <class TBase> class TqmSqlPendingStatement : public TqmSqlPendingRun<TqmSqlPendingNode<TBase>>
{
  public:
    using TqmSqlPendingRun<TqmSqlPendingNode<TBase>>::TqmSqlPendingRun;
};

} // namespace qm
