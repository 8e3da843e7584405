// TPC-H-like queries (Q1, Q3, Q5, Q6, Q10, Q12, Q14) over seeded tables with primary keys only,
// through the statement interface, against answers the test computes from the same rows: as the
// engine plans them, with the hash join's pools unavailable (merge or standard join), and for the
// two-table joins also with indexes off (the plain standard join).

#include "SqlDataManipTestSupport.h"

#include "bench/BenchTpchData.h"
#include "platform/DateTime.h"
#include "sql/qmsqlPoolManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

using TRow = std::vector<Variant>;
using TRows = std::vector<TRow>;

// Generates one set of rows, loads it into real tables and works out each query's answer in plain
// C++ from the same rows, so the engine is checked against a second calculation and not against
// stored results. The fixture's SetUp fills and commits the tables. Reference builds the wanted
// rows, Ask runs a text and collects what comes back, and ExpectSameRows compares the two by
// position. Row order therefore counts as part of an answer, and the column order built in
// Reference must follow the select list of each query. Both sides go through Variant, which the
// small helpers here build from the generator's values.
Variant Text(const std::string& aText)
{
    return Variant(Utf8ToUtf16(aText));
}

// Dates in the generated rows are day numbers counted from 1 January 1992: 0 is that day itself
// and 31 is 1 February 1992.
Variant Date(int32_t aDay)
{
    return Variant::FromDate(EncodeDate(1992, 1, 1) + aDay);
}

// Integers are narrowed to 32 bits, and a text is reached through a pointer that must be set when
// Kind is kText. A kind outside the four cases falls out of the switch and becomes NULL.
Variant Value(const tpch::TValue& aValue)
{
    switch (aValue.Kind)
    {
    case tpch::TValue::kInt:
        return Variant(int32_t(aValue.Int));
    case tpch::TValue::kDouble:
        return Variant(aValue.Double);
    case tpch::TValue::kText:
        return Text(*aValue.Text);
    case tpch::TValue::kDate:
        return Date(int32_t(aValue.Int));
    }
    return Variant::Null();
}

const tpch::TData& Data()
{
    // Built on the first call and kept for the whole process. The arguments are constants, and
    // SetUp and Reference must see the same object, since the wanted answers hold only for the
    // rows that were loaded.
    static const tpch::TData data = tpch::Generate(240, 2026);
    return data;
}

// The answers of the seven queries, computed from the rows.
std::map<std::string, TRows> Reference(const tpch::TData& d)
{
    using tpch::Day;
    std::map<std::string, TRows> answers;
    // Points into d.Orders, so d must outlive the map. It replaces the join of a line item to its
    // order by a lookup; at() throws if a line names an order that does not exist.
    std::map<int32_t, const tpch::TOrder*> orders;
    for (const tpch::TOrder& o : d.Orders)
        orders[o.Key] = &o;
    // Customer keys run from 1 without gaps, in the order of the vector: key 1 is at index 0.
    // Suppliers and parts are reached the same way below, while nations and regions are indexed
    // from 0 with no shift.
    auto customer = [&](int32_t aKey) -> const tpch::TCustomer& { return d.Customers[size_t(aKey - 1)]; };
    // A price of 200 with a discount of 0.05 gives 190.
    auto revenue = [](const tpch::TLineitem& l) { return l.ExtendedPrice * (1 - l.Discount); };
    {
        struct TSums
        {
            double Qty = 0, Base = 0, Disc = 0, Charge = 0, Discount = 0;
            int64_t Count = 0;
        };
        // The map's key order, flag first and then status, is the row order expected of Q1, so no
        // sort follows. A group exists only once a line has entered it, so Count is at least 1
        // when the averages are divided.
        std::map<std::pair<std::string, std::string>, TSums> groups;
        for (const tpch::TLineitem& l : d.Lineitems)
            if (l.ShipDate <= Day(1998, 9, 2))
            {
                TSums& s = groups[{l.ReturnFlag, l.LineStatus}];
                s.Qty += l.Quantity;
                s.Base += l.ExtendedPrice;
                s.Disc += revenue(l);
                s.Charge += revenue(l) * (1 + l.Tax);
                s.Discount += l.Discount;
                ++s.Count;
            }
        for (const auto& [key, s] : groups)
            answers["Q1"].push_back({Text(key.first), Text(key.second), Variant(s.Qty), Variant(s.Base),
                                     Variant(s.Disc), Variant(s.Charge), Variant(s.Qty / double(s.Count)),
                                     Variant(s.Base / double(s.Count)), Variant(s.Discount / double(s.Count)),
                                     Variant(s.Count)});
    }
    {
        // Grouping by order key alone is enough, because the order's date follows from the key and
        // is looked up again when the row is built.
        std::map<int32_t, double> groups;
        for (const tpch::TLineitem& l : d.Lineitems)
        {
            const tpch::TOrder& o = *orders.at(l.Order);
            if (customer(o.Cust).Segment == "BUILDING" && o.Date < Day(1995, 3, 15) &&
                l.ShipDate > Day(1995, 3, 15))
                groups[l.Order] += revenue(l);
        }
        TRows rows;
        for (const auto& [key, sum] : groups)
            rows.push_back({Variant(key), Variant(sum), Date(orders.at(key)->Date), Variant(0)});
        // Highest revenue first, and for equal revenue the earlier order date. The indexes are
        // column positions in the row built just above, so they must move with it.
        std::sort(rows.begin(), rows.end(),
                  [](const TRow& a, const TRow& b)
                  {
                      if (a[1].AsDouble() != b[1].AsDouble()) return a[1].AsDouble() > b[1].AsDouble();
                      return a[2].AsDouble() < b[2].AsDouble();
                  });
        // Cuts to the first ten only after sorting. The min keeps resize from padding a shorter
        // result with empty rows.
        rows.resize(std::min<size_t>(rows.size(), 10));
        answers["Q3"] = rows;
    }
    {
        std::map<std::string, double> groups;
        for (const tpch::TLineitem& l : d.Lineitems)
        {
            // A line counts only when its customer and its supplier belong to the same nation and
            // that nation lies in ASIA. The date range includes its first day and excludes its
            // last, as in the other queries with a range.
            const tpch::TOrder& o = *orders.at(l.Order);
            const tpch::TSupplier& s = d.Suppliers[size_t(l.Supp - 1)];
            const tpch::TNation& n = d.Nations[size_t(s.Nation)];
            if (o.Date >= Day(1994, 1, 1) && o.Date < Day(1995, 1, 1) &&
                customer(o.Cust).Nation == s.Nation && d.Regions[size_t(n.Region)].Name == "ASIA")
                groups[n.Name] += revenue(l);
        }
        TRows rows;
        for (const auto& [name, sum] : groups)
            rows.push_back({Text(name), Variant(sum)});
        std::sort(rows.begin(), rows.end(),
                  [](const TRow& a, const TRow& b) { return a[1].AsDouble() > b[1].AsDouble(); });
        answers["Q5"] = rows;
    }
    {
        // Both discount bounds are included, but a quantity of exactly 24 is not. The result is
        // one row even if no line qualifies.
        double sum = 0;
        for (const tpch::TLineitem& l : d.Lineitems)
            if (l.ShipDate >= Day(1994, 1, 1) && l.ShipDate < Day(1995, 1, 1) && l.Discount >= 0.05 &&
                l.Discount <= 0.07 && l.Quantity < 24)
                sum += l.ExtendedPrice * l.Discount;
        answers["Q6"] = {{Variant(sum)}};
    }
    {
        // Grouped by customer key; the other customer columns depend on that key and are fetched
        // once per group afterwards.
        std::map<int32_t, double> groups;
        for (const tpch::TLineitem& l : d.Lineitems)
        {
            const tpch::TOrder& o = *orders.at(l.Order);
            if (o.Date >= Day(1993, 10, 1) && o.Date < Day(1994, 1, 1) && l.ReturnFlag == "R")
                groups[o.Cust] += revenue(l);
        }
        TRows rows;
        for (const auto& [key, sum] : groups)
        {
            const tpch::TCustomer& c = customer(key);
            rows.push_back({Variant(key), Text(c.Name), Variant(sum), Variant(c.AcctBal),
                            Text(d.Nations[size_t(c.Nation)].Name), Text(c.Address), Text(c.Phone),
                            Text(c.Comment)});
        }
        std::sort(rows.begin(), rows.end(),
                  [](const TRow& a, const TRow& b) { return a[2].AsDouble() > b[2].AsDouble(); });
        rows.resize(std::min<size_t>(rows.size(), 20));
        answers["Q10"] = rows;
    }
    {
        std::map<std::string, std::pair<int64_t, int64_t>> groups;
        for (const tpch::TLineitem& l : d.Lineitems)
        {
            const tpch::TOrder& o = *orders.at(l.Order);
            if ((l.ShipMode == "MAIL" || l.ShipMode == "SHIP") && l.CommitDate < l.ReceiptDate &&
                l.ShipDate < l.CommitDate && l.ReceiptDate >= Day(1994, 1, 1) &&
                l.ReceiptDate < Day(1995, 1, 1))
            {
                // The pair holds urgent and high priority lines first, all others second. The
                // increment below applies to whichever member the conditional picks. A ship mode
                // without a qualifying line gets no row, and the map yields MAIL before SHIP.
                auto& counts = groups[l.ShipMode];
                ++(o.Priority == "1-URGENT" || o.Priority == "2-HIGH" ? counts.first : counts.second);
            }
        }
        for (const auto& [mode, counts] : groups)
            answers["Q12"].push_back({Text(mode), Variant(counts.first), Variant(counts.second)});
    }
    {
        double promo = 0, all = 0;
        for (const tpch::TLineitem& l : d.Lineitems)
            if (l.ShipDate >= Day(1995, 9, 1) && l.ShipDate < Day(1995, 10, 1))
            {
                all += revenue(l);
                // rfind with position 0 can match only at the start, so this is a prefix test.
                if (d.Parts[size_t(l.Part - 1)].Type.rfind("PROMO", 0) == 0) promo += revenue(l);
            }
        // The promotional share in percent: 30 out of 120 gives 25. At least one line must have
        // shipped in September 1995, or the division has no meaningful result.
        answers["Q14"] = {{Variant(100.0 * promo / all)}};
    }
    return answers;
}

class TpchTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        const tpch::TData& d = Data();
        for (const tpch::TTable& table : tpch::Tables())
            Create(table.Ours);
        ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
        // Borrowed pointers in the order of tpch::Tables(), which is the index ForEachRow passes.
        // fTables owns the proxies, so these pointers are dead once it is cleared.
        std::vector<TqmSqlTableProxy*> tables;
        for (const tpch::TTable& table : tpch::Tables())
            tables.push_back(
                fTables.emplace(Utf8ToUtf16(table.Name), Open(Utf8ToUtf16(table.Name))).first->second.get());
        tpch::ForEachRow(d,
                         [&](size_t aTable, const std::vector<tpch::TValue>& aValues)
                         {
                             TqmSqlTableProxy* table = tables[aTable];
                             table->Insert();
                             // Values are assigned by position, so the generator's column order
                             // must equal that of the CREATE TABLE text.
                             for (size_t i = 0; i < aValues.size(); ++i)
                                 table->FieldC(int32_t(i))->SetValue(Value(aValues[i]), false, false);
                             ASSERT_EQ(table->Post(false), 0u);
                         });
        // The proxies are released before the commit, and the queries then run without any table
        // held open by the loader.
        fTables.clear();
        fProxy->Commit();
    }
    void TearDown() override
    {
        fTables.clear();
        DataManipFixture::TearDown();
    }
    void Create(const std::u16string& aText)
    {
        const TRun run = Exec(aText);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    }
    struct TAnswer
    {
        uint32_t Code = 0;
        std::u16string Message;
        TRows Rows;
        std::string Reply;
    };
    // On a failed Prepare or Exec the answer carries the code and message and no rows. An empty
    // result instead has code 0 and no rows, so callers check Code first.
    TAnswer Ask(const std::u16string& aText)
    {
        TAnswer answer;
        TqmSqlStatement* statement = NewStatement();
        // Handed over before Prepare, so the early returns need no cleanup. The statement also
        // outlives the local result proxy that reads from its cursor.
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if ((answer.Code = statement->Prepare(stQuery, aText, nullptr)) != 0)
        {
            answer.Message = test::LastMessage();
            return answer;
        }
        TqmAbstractCursor* cursor = nullptr;
        TqmMemoryStream reply;
        if ((answer.Code = statement->Exec(cursor, omReadOnly, &reply)) != 0)
        {
            answer.Message = test::LastMessage();
            return answer;
        }
        answer.Reply.assign(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        TTableHold result(qmNew<TqmSqlTableProxy>(nullptr, fProxy,
                                                  dynamic_cast<TqmSqlAbstractCursor*>(cursor), u"result", u"",
                                                  somReadOnly, false),
                          [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (bool more = result->First(); more; more = result->Next())
        {
            TRow row;
            for (int32_t i = 0; i < result->FieldCount(); ++i)
                row.push_back(result->FieldC(i)->GetValue(nullptr));
            answer.Rows.push_back(std::move(row));
        }
        return answer;
    }
    // Texts without trailing blanks; numbers to a relative 1e-9.
    static void ExpectSameRows(const TRows& aGot, const TRows& aWanted)
    {
        ASSERT_EQ(aGot.size(), aWanted.size());
        for (size_t r = 0; r < aGot.size(); ++r)
        {
            ASSERT_EQ(aGot[r].size(), aWanted[r].size()) << "row " << r;
            for (size_t c = 0; c < aGot[r].size(); ++c)
            {
                const Variant& got = aGot[r][c];
                const Variant& wanted = aWanted[r][c];
                ASSERT_FALSE(got.IsNull()) << "row " << r << " column " << c;
                // The wanted value decides how to compare, so the engine may return another
                // numeric type than the reference does; dates are compared as numbers too.
                if (wanted.VarType() == varOleStr)
                {
                    std::u16string text = got.AsString();
                    // For a text of blanks only, find_last_not_of gives npos, adding 1 wraps to 0,
                    // and the whole text is erased.
                    text.erase(text.find_last_not_of(u' ') + 1);
                    EXPECT_EQ(Utf16ToUtf8(text), Utf16ToUtf8(wanted.AsString()))
                        << "row " << r << " column " << c;
                }
                else
                    EXPECT_NEAR(got.AsDouble(), wanted.AsDouble(),
                                1e-9 * std::max(1.0, std::fabs(wanted.AsDouble())))
                        << "row " << r << " column " << c;
            }
        }
    }
    // Installs page calls that refuse every request for as long as the object lives, and takes
    // them out again in the destructor, even when an assertion leaves the scope early. The engine
    // is given the address of Calls, so the object must stay in place meanwhile.
    struct TNoPages
    {
        static void* Refuse(size_t) { return nullptr; }
        static bool Commit(void*, size_t) { return false; }
        static void Release(void*, size_t) {}
        TqmSqlPageCalls Calls{Refuse, Commit, Release};
        TNoPages() { qmSetSqlPageCalls(&Calls); }
        ~TNoPages() { qmSetSqlPageCalls(nullptr); }
    };

    std::map<std::u16string, TTableHold> fTables;
};

TEST_F(TpchTest, QueriesGiveTheComputedAnswersThroughEveryStrategy)
{
    const std::map<std::string, TRows> reference = Reference(Data());
    for (const tpch::TQuery& query : tpch::Queries())
    {
        SCOPED_TRACE(query.Name);
        const TRows& wanted = reference.at(query.Name);
        // Keeps a query from passing merely because both sides are empty.
        ASSERT_FALSE(wanted.empty());
        const TAnswer planned = Ask(u"#L+\r\n" + std::u16string(query.Ours));
        ASSERT_EQ(planned.Code, 0u) << Utf16ToUtf8(planned.Message);
        ExpectSameRows(planned.Rows, wanted);
        const std::string name = query.Name;
        // Q14's join is a hash join; Q12's condition compares two columns of lineitem, which the hash join
        // does not take as a filter, so it reads lineitem through its key.
        if (name == "Q14")
        {
            EXPECT_NE(planned.Reply.find("Hash join. Driving (outer) table:"), std::string::npos);
        }
        // Q5's chain c_nationkey = s_nationkey = n_nationkey, written without table names, gives
        // customer.c_nationkey = nation.n_nationkey: nation and region (whose name filters) are reached
        // from customer before the line items are read. The greedy order gives the same rows.
        if (name == "Q5")
        {
            EXPECT_NE(planned.Reply.find("customer.c_nationkey = nation.n_nationkey"), std::string::npos);
            const std::string title = "Join order by estimated cost (outer to inner): ";
            const size_t at = planned.Reply.find(title);
            ASSERT_NE(at, std::string::npos);
            // The table order is the text between the title and " (estimated". With the title at
            // 100, its 47 characters and the end mark at 180, that is 33 characters from 147.
            const std::string order = planned.Reply.substr(
                at + title.size(), planned.Reply.find(" (estimated", at) - at - title.size());
            // A name absent on the left gives npos, the largest value, and so fails the
            // comparison.
            EXPECT_LT(order.find("region"), order.find("lineitem")) << order;
            EXPECT_LT(order.find("nation"), order.find("lineitem")) << order;
            const TAnswer greedy = Ask(u"#F JoinOrderByCost-\r\n" + std::u16string(query.Ours));
            ASSERT_EQ(greedy.Code, 0u) << Utf16ToUtf8(greedy.Message);
            ExpectSameRows(greedy.Rows, wanted);
        }
        {
            // The inner block limits the refusal to this one run.
            TNoPages noPages;
            const TAnswer other = Ask(query.Ours);
            ASSERT_EQ(other.Code, 0u) << Utf16ToUtf8(other.Message);
            ExpectSameRows(other.Rows, wanted);
        }
        // Q1 and Q6 read a single table, and Q12 and Q14 join two; the queries over more tables
        // are not run with this setting.
        if (name == "Q1" || name == "Q6" || name == "Q12" || name == "Q14")
        {
            const TAnswer plain = Ask(u"#I-\r\n" + std::u16string(query.Ours));
            ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
            ExpectSameRows(plain.Rows, wanted);
        }
    }
}

} // namespace
} // namespace qm::sqltest
