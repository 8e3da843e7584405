#include "sql/qmsqlBaseTokens.h"

#include "platform/Exceptions.h"

#include <atomic>

namespace qm
{

namespace
{

std::atomic<const TqmSqlTokenServices*> gTokenServices{nullptr};

const TqmSqlTokenServices& Services()
{
    const TqmSqlTokenServices* services = gTokenServices.load(std::memory_order_acquire);
    if (!services) throw EAssertionFailed(u"Token records read before the tokenizer was installed");
    return *services;
}

} // namespace

void qmSetSqlTokenServices(const TqmSqlTokenServices* aServices)
{
    gTokenServices.store(aServices, std::memory_order_release);
}

const TqmSqlTokenServices* qmSqlTokenServices()
{
    return gTokenServices.load(std::memory_order_acquire);
}

std::u16string SqlDequote(std::u16string_view S)
{
    if (S.size() >= 2 && (S.front() == u'"' || S.front() == u'\'') && S.back() == S.front())
        return std::u16string(S.substr(1, S.size() - 2));
    return std::u16string(S);
}

std::u16string TokenRecordText(PTokenRecord aToken)
{
    return aToken ? Services().TokenRecordText(aToken) : std::u16string();
}

std::u16string TokenRecordUnquoted(PTokenRecord aToken)
{
    return SqlDequote(TokenRecordText(aToken));
}

std::u16string TokenRecordLocation(PTokenRecord aToken)
{
    return aToken ? Services().TokenRecordLocation(aToken) : std::u16string();
}

bool IsSqlReservedWord(std::u16string_view aText)
{
    const TqmSqlTokenServices* services = gTokenServices.load(std::memory_order_acquire);
    return services && services->IsReservedSqlKeyword(aText);
}

std::u16string TqmSqlTokenName::Get() const
{
    return fToken ? TokenRecordUnquoted(fToken) : fText;
}

void TqmSqlTokenName::Set(const std::u16string& aValue)
{
    if (aValue == Get()) return;
    fText = aValue;
    fToken = nullptr;
}

} // namespace qm
