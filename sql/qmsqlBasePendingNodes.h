#pragma once
// Node classes whose fields the parser fills but whose node operations (copy, compare, text, streamed
// form) and statement operations (bind, execute, simplify) are not provided yet: calling one raises
// the statement error "Method not implemented:" with the class and operation. Traverse is every
// class's own, since walks of a tree (the depth check among them) must reach every node.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseColumns.h"

#include <string>

namespace qm
{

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
    // Raises; typed so that an operation with a result can return it.
    template <class TResult = void> [[noreturn]] TResult Pending(const char16_t* aOperation)
    {
        TqmSqlNode::RaiseNotImplemented(this->ClassName() + u"." + aOperation);
    }
};

template <class TBase> class TqmSqlPendingStatement : public TqmSqlPendingNode<TBase>
{
  public:
    using TqmSqlPendingNode<TBase>::TqmSqlPendingNode;

    void Bind(bool, TqmSqlContext*) override { this->Pending(u"Bind"); }
    uint32_t Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&) override
    {
        return this->template Pending<uint32_t>(u"Execute");
    }
    bool RefersTo(const std::u16string&) override { return this->template Pending<bool>(u"RefersTo"); }
    bool RefersTo2(const std::u16string&, const std::u16string&) override
    {
        return this->template Pending<bool>(u"RefersTo2");
    }
    bool Simplify(TqmSqlContext*) override { return this->template Pending<bool>(u"Simplify"); }
    void Unbind() override { this->Pending(u"Unbind"); }
};

} // namespace qm
