// The grammar of schema statements: CREATE, ALTER and DROP of tables, indexes, views, aliases and
// assemblies, ALTER SYSTEMPASSWORD, column definitions, table constraints and default values, with the
// nodes their builders create. CREATE FUNCTION, PROCEDURE and TRIGGER are in qmSQLParseRoutines; the
// data types in qmSQLParseExpressions.

#include "sql/qmSQLParseGrammar.h"

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlDataDefIndexes.h"
#include "sql/qmsqlDataDefTables.h"
#include "sql/qmsqlPSMAssemblies.h"
#include "sql/qmsqlPSMDrops.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "sql/qmsqlViews.h"

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// CREATE

// CreateStatement = CREATE ( [ OR ALTER ] ( CreateFunction | CreateProcedure | CreateTrigger )
//                          | CreateIndex | CreateTable | CreateView | CreateAssembly | CreateAlias )
template <class P> bool TqmSqlGrammar::CreateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // The chosen form fills this local rather than aNode, because IsCreate and IsAlter have to be
    // set on the finished node before the caller gets it. When P::Builds is true, a form that
    // matches must leave a node here, since it is dereferenced below without a test.
    TqmSqlRootNode* node = nullptr;
    // Stays false unless a function, procedure or trigger is created. CREATE OR ALTER TABLE t
    // fails as a whole: the group that reads OR ALTER has no table form, and the other forms start
    // right after CREATE, where they meet OR instead of their own keyword.
    bool orAlter = false;
    // Turns a production into an alternative without parameters, as Choice calls it. The member
    // pointer is captured by value because aProduction ends when this call returns; p, aParent and
    // node are captured by reference, so the production writes into the node of this function.
    auto form = [&](auto aProduction)
    { return [&, aProduction] { return (this->*aProduction)(p, aParent, node); }; };
    if (!p.Sequence(
            [&]
            {
                if (!p.Token(tkCREATE)) return false;
                // CREATE is the token just matched. CreateView starts after it but has to cut its
                // source text from this word on, so the index is noted here and handed down to
                // that form.
                const int32_t create = p.CurToken();
                return p.Choice(
                           [&]
                           {
                               return p.Sequence(
                                   [&]
                                   {
                                       // The two words count as one unit: OR without ALTER makes
                                       // the option fail, and orAlter is then false. The option is
                                       // read once for the three routine forms that follow, so
                                       // none of them has to know about it.
                                       orAlter = p.Option(
                                           [&] {
                                               return p.Sequence(
                                                   [&] { return p.Token(tkOR) && p.Token(tkALTER); });
                                           });
                                       return p.Choice(form(&TqmSqlGrammar::CreateFunction<P>),
                                                       form(&TqmSqlGrammar::CreateProcedure<P>),
                                                       form(&TqmSqlGrammar::CreateTrigger<P>)) >= 0;
                                   });
                           },
                           form(&TqmSqlGrammar::CreateIndex<P>), form(&TqmSqlGrammar::CreateTable<P>),
                           [&] { return CreateView(p, aParent, create, node); },
                           form(&TqmSqlGrammar::CreateAssembly<P>),
                           form(&TqmSqlGrammar::CreateAlias<P>)) >= 0;
            }))
        return false;
    // With P::Builds false the pass checks the syntax and makes no nodes. Throughout these
    // productions the tokens are read outside such blocks and the nodes touched inside them, so
    // that both kinds of pass accept the same text. A token read moved into a block would make the
    // two disagree.
    if constexpr (P::Builds)
    {
        node->IsCreate = true;
        node->IsAlter = orAlter;
        aNode = node;
    }
    return true;
}

// CreateTable = [ ( GLOBAL | LOCAL ) TEMPORARY ] TABLE Name [ "." Name ]
//               ( TableOptions "(" TableItem { "," TableItem } ")"
//               | [ "(" ColumnNameList ")" ] AS "(" QuerySpecification ")" WITH [ NO ] DATA )
template <class P> bool TqmSqlGrammar::CreateTable(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // Keeps the node until release() hands it to aNode at the very end. A return of false on the
    // way therefore leaves aNode as the caller had it, and no half-filled table gets out.
    TqmSqlNodeHold<TqmSqlCREATETABLE> table;
    return p.Sequence(
        [&]
        {
            // Takes 0 for GLOBAL, 1 for LOCAL and -1 for neither. It may stay set when TEMPORARY
            // is missing, but CREATE GLOBAL TABLE t then fails anyway, because GLOBAL still stands
            // where TABLE is required.
            int32_t scope = -1;
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            scope =
                                p.Choice([&] { return p.Token(tkGLOBAL); }, [&] { return p.Token(tkLOCAL); });
                            return scope >= 0 && p.Token(tkTEMPORARY);
                        });
                });
            PTokenRecord database = nullptr, name = nullptr;
            if (!(p.Token(tkTABLE) && QualifiedName(p, database, name))) return false;
            if constexpr (P::Builds)
            {
                // The name is checked against the kind of temporary table that was declared. A
                // plain CREATE TABLE has scope -1 and passes by both checks.
                if (scope == 0) CheckGlobalTempTableName(name);
                if (scope == 1) CheckLocalTempTableName(name);
                // Made once the name is known and before the body is read, since the columns, the
                // constraints and the subquery below take this node as their parent.
                table.reset(qmNew<TqmSqlCREATETABLE>(aParent));
                table->FTableName.SetToken(name);
                table->FDatabaseName.SetToken(database);
            }
            // Null in a pass that does not build. It is still passed down to the other
            // productions, so they may dereference it only where P::Builds is true.
            TqmSqlCREATETABLE* t = table.get();
            auto comma = [&] { return p.Token(tkComma); };
            // Both forms can open with a parenthesis. For CREATE TABLE t (a, b) AS ... the first
            // one fails at the comma, where the data type of a should stand, and so before an
            // element is added to the table; the second then reads the same parenthesis again as a
            // list of names.
            if (p.Choice(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                // TableOptions succeeds without reading a token when no option is
                                // written. It runs before the parenthesis is tested, so a table
                                // made from a query also gets the default block, initial and grow
                                // sizes on its way through this alternative.
                                return TableOptions(p, t) && p.Token(tkLeftParen) &&
                                       p.List([&] { return TableItem(p, t); }, comma) &&
                                       p.Token(tkRightParen);
                            });
                    },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                TqmSqlNodeList* columns = nullptr;
                                // The list may be left out, so the result of the call is not
                                // tested. The pointer was set to null beforehand, and null is what
                                // the table then stores as its column list.
                                OptionalColumnNames(p, t, columns);
                                if constexpr (P::Builds) t->FSubQueryColumnList = columns;
                                TqmSqlSELECT* query = nullptr;
                                if (!(p.Token(tkAS) && p.Token(tkLeftParen) &&
                                      QuerySpecification(p, t, query)))
                                    return false;
                                // The query is attached to the table as soon as it is complete,
                                // although the closing parenthesis and WITH DATA are still to
                                // come. If one of them is missing, the production fails and the
                                // table is not handed out.
                                if constexpr (P::Builds) t->FSubQuery = query;
                                if (!(p.Token(tkRightParen) && p.Token(tkWITH))) return false;
                                // WITH NO DATA gives true and WITH DATA gives false. DATA is
                                // required in both cases, so a statement that ends after WITH or
                                // WITH NO is not accepted.
                                bool noData = p.Option([&] { return p.Token(tkNO); });
                                if constexpr (P::Builds) t->FEmptySubQuery = noData;
                                return p.Token(tkDATA);
                            });
                    }) < 0)
                return false;
            if constexpr (P::Builds) aNode = table.release();
            return true;
        });
}

// TableOptions = [ DESCRIPTION <character_string_literal> ]
//   [ ( BLOCKSIZE | BLOCK [ SIZE ] ) <unsigned_integer_literal> ]
//   [ ( INITIALSIZE | INITIAL [ SIZE ] ) <unsigned_integer_literal> ]
//   [ ( GROWSIZE | GROW [ SIZE ] ) <unsigned_integer_literal> ]
//   [ STORAGE [ ENGINE ] <character_string_literal> ]
//   [ ENCRYPTION [ ENGINE ] <character_string_literal> [ ENCRYPT WITH <character_string_literal> ] ]
//   [ DEFAULT ( CHARACTER SET <character_string_literal> | CODEPAGE <unsigned_integer_literal> ) ]
//   [ DEFAULT ( COLLATION <character_string_literal> | LOCALE <unsigned_integer_literal> ) CompareOptions ]
// in this order.
template <class P> bool TqmSqlGrammar::TableOptions(P& p, TqmSqlCREATETABLE* aTable)
{
    using TField = TqmSqlTokenName TqmSqlCREATETABLE::*;
    // KEYWORD <character_string_literal>, the string kept in aField.
    auto stringOf = [&](int32_t aKeyword, TField aField)
    {
        // The string is the last token of the sequence, so CurTokenPtr() refers to it only until
        // something else is matched. It is stored at once for that reason. The field is named by a
        // member pointer, which lets one helper serve several clauses.
        if (!p.Sequence([&] { return p.Token(aKeyword) && p.Token(tkString); })) return false;
        if constexpr (P::Builds) (aTable->*aField).SetToken(p.CurTokenPtr());
        return true;
    };
    // ( ONEWORD | WORD [ SIZE ] ) <unsigned_integer_literal>
    auto size = [&](int32_t aOneWord, int32_t aWord, int32_t& aValue)
    {
        // Accepts three spellings of one clause: BLOCKSIZE 8, BLOCK SIZE 8 and BLOCK 8 all put 8
        // into aValue. When the clause is not written, aValue keeps the default the caller gave
        // it, which is why the result of the option is not looked at.
        p.Option(
            [&]
            {
                return p.Sequence(
                    [&]
                    {
                        return p.Choice([&] { return p.Token(aOneWord); },
                                        [&]
                                        {
                                            return p.Sequence(
                                                [&] {
                                                    // The comma operator throws away the result of the
                                                    // option and yields true, so a missing SIZE does not
                                                    // end the && chain. Without it BLOCK 8 would be
                                                    // refused.
                                                    return p.Token(aWord) &&
                                                           (p.Option([&] { return p.Token(tkSIZE); }), true);
                                                });
                                        }) >= 0 &&
                               Integer32(p, aValue);
                    });
            });
        return true;
    };
    // KEYWORD [ ENGINE ] <character_string_literal>
    auto engine = [&](int32_t aKeyword, TField aField)
    {
        if (!p.Sequence(
                [&] {
                    // ENGINE is a filler word: STORAGE ENGINE 'x' and STORAGE 'x' store the same
                    // string. The comma operator keeps the chain going when the word is absent.
                    return p.Token(aKeyword) && (p.Option([&] { return p.Token(tkENGINE); }), true) &&
                           p.Token(tkString);
                }))
            return false;
        if constexpr (P::Builds) (aTable->*aField).SetToken(p.CurTokenPtr());
        return true;
    };
    // The sizes a table has when the statement gives none. The clauses overwrite them one by one,
    // so CREATE TABLE t GROWSIZE 2 (...) ends with 4, 4 and 2.
    int32_t blockSize = 4, initialSize = 4, growSize = 1;
    p.Option([&] { return stringOf(tkDESCRIPTION, &TqmSqlCREATETABLE::FTableDescription); });
    // The clauses are tried once each in a fixed order. With GROWSIZE 2 BLOCKSIZE 8 the block size
    // is passed over at its turn, and BLOCKSIZE is later left standing where the caller wants the
    // opening parenthesis, so the statement is refused.
    size(tkBLOCKSIZE, tkBLOCK, blockSize);
    size(tkINITIALSIZE, tkINITIAL, initialSize);
    size(tkGROWSIZE, tkGROW, growSize);
    // Stored whether or not a clause was written, so the three fields hold the defaults above and
    // don't depend on what the constructor of the node put there.
    if constexpr (P::Builds)
    {
        aTable->FBlockSize = blockSize;
        aTable->FInitialSize = initialSize;
        aTable->FGrowSize = growSize;
    }
    p.Option([&] { return engine(tkSTORAGE, &TqmSqlCREATETABLE::FStorageEngine); });
    p.Option(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    if (!engine(tkENCRYPTION, &TqmSqlCREATETABLE::FEncryptionEngine)) return false;
                    // The key belongs to the encryption clause: ENCRYPT WITH is looked for only
                    // after ENCRYPTION and its string have matched. Written alone it is not
                    // recognised, and the caller then finds ENCRYPT instead of the parenthesis.
                    p.Option(
                        [&]
                        {
                            return p.Sequence(
                                [&] {
                                    return p.Token(tkENCRYPT) &&
                                           stringOf(tkWITH, &TqmSqlCREATETABLE::FEncryptionKey);
                                });
                        });
                    return true;
                });
        });
    // This clause and the next both begin with DEFAULT. For DEFAULT COLLATION 'x' the option here
    // reads DEFAULT, finds neither CHARACTER nor CODEPAGE and fails; it has to give DEFAULT back
    // so that the next option can read it again. A table may have both clauses, in this order.
    p.Option(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    return p.Token(tkDEFAULT) &&
                           p.Choice(
                               [&]
                               {
                                   return p.Sequence(
                                       [&] {
                                           return p.Token(tkCHARACTER) &&
                                                  stringOf(tkSET, &TqmSqlCREATETABLE::FDefaultCharacterSet);
                                       });
                               },
                               [&]
                               {
                                   // Read into a local first, because aTable is null in a pass
                                   // that does not build while the number must be parsed in both.
                                   int32_t codePage = 0;
                                   if (!p.Sequence([&]
                                                   { return p.Token(tkCODEPAGE) && Integer32(p, codePage); }))
                                       return false;
                                   if constexpr (P::Builds) aTable->FDefaultCodepage = codePage;
                                   return true;
                               }) >= 0;
                });
        });
    p.Option(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    if (!(p.Token(tkDEFAULT) &&
                          p.Choice(
                              [&]
                              { return stringOf(tkCOLLATION, &TqmSqlCREATETABLE::FDefaultCollationName); },
                              [&]
                              {
                                  int32_t locale = 0;
                                  if (!p.Sequence([&] { return p.Token(tkLOCALE) && Integer32(p, locale); }))
                                      return false;
                                  // Integer32 delivers a signed number and the field is unsigned,
                                  // hence the cast.
                                  if constexpr (P::Builds) aTable->FDefaultLocale = uint32_t(locale);
                                  return true;
                              }) >= 0))
                        return false;
                    // The flags node is made before the options are read, because CompareOptions
                    // is given it to fill in. It comes into being only with a DEFAULT COLLATION or
                    // DEFAULT LOCALE clause.
                    if constexpr (P::Builds) aTable->FDefaultCompareFlags = qmNew<TqmSqlCompareFlags>(aTable);
                    // A pass that does not build has no table to take the flags from, so the
                    // pointer is tested here and null is passed on; the options are still parsed.
                    return CompareOptions(p, aTable ? aTable->FDefaultCompareFlags : nullptr);
                });
        });
    // Success says nothing about the clauses, as all of them are optional. A malformed one, such
    // as BLOCKSIZE without a number, is not reported at this point: its words stay unread, and the
    // caller fails on them when it asks for the parenthesis.
    return true;
}

// TableItem = ColumnDefinition | TableConstraint | LIKE Name [ "." Name ]
template <class P> bool TqmSqlGrammar::TableItem(P& p, TqmSqlCREATETABLE* aTable)
{
    // The forms are tried in this order. A constraint such as UNIQUE (a) gets past the column form
    // because a parenthesis cannot start a data type. Each form hands its result to the table only
    // after it has matched completely, so a failed attempt adds nothing to the table.
    return p.Choice(
               [&]
               {
                   TqmSqlTableElement* element = nullptr;
                   if (!ColumnDefinition(p, aTable, element)) return false;
                   if constexpr (P::Builds) aTable->AddElement(element);
                   return true;
               },
               [&]
               {
                   TqmSqlTableConstraint* constraint = nullptr;
                   if (!TableConstraint(p, aTable, constraint)) return false;
                   if constexpr (P::Builds) aTable->AddConstraint(constraint);
                   return true;
               },
               [&]
               {
                   PTokenRecord schema = nullptr, name = nullptr;
                   if (!p.Sequence([&] { return p.Token(tkLIKE) && QualifiedName(p, schema, name); }))
                       return false;
                   // Only the names are recorded here. Nothing of the named table is looked up
                   // while parsing; LIKE a.b simply passes a and b on, in that order.
                   if constexpr (P::Builds) aTable->AddCloneName(schema, name);
                   return true;
               }) >= 0;
}

// ColumnDefinition = Name DataType [ DEFAULT DefaultValue ] [ NOT NULL ]
//   { [ CONSTRAINT Name ] ( PRIMARY KEY | UNIQUE | CHECK "(" Condition ")" ) }
//   [ [ CONSTRAINT Name ] REFERENCES Name [ "(" Name ")" ] { ON ( UPDATE | DELETE ) RefAction } ]
//   [ DESCRIPTION <character_string_literal> ]
template <class P> bool TqmSqlGrammar::ColumnDefinition(P& p, TqmSqlNode* aParent, TqmSqlTableElement*& aNode)
{
    // Holds the element until the whole definition has been read. The clauses after the data type
    // are optional, so once the name and the type have matched, the definition succeeds and the
    // node is released to the caller.
    TqmSqlNodeHold<TqmSqlTableElement> element;
    return p.Sequence(
        [&]
        {
            PTokenRecord name = nullptr;
            if (!Name(p, name)) return false;
            if constexpr (P::Builds)
            {
                // The element is needed before the type is parsed, because the data type, the
                // default literal, the check condition and the foreign column are all made with it
                // as their parent.
                element.reset(qmNew<TqmSqlTableElement>(aParent));
                element->FCol = qmNew<TqmSqlColumn>(element.get());
                element->FCol->SetColumnName(name);
                // A column without REFERENCES keeps RESTRICT for both actions, so the fields have
                // a defined value in either case. The foreign key clause below starts from the
                // same value.
                element->FUpdateAction = element->FDeleteAction = raRestrict;
            }
            TqmSqlTableElement* e = element.get();
            // DataType returns its findings in this plain struct instead of writing to the
            // element. ALTER ... CAST uses the same production and copies the struct into a
            // different kind of node.
            TqmSqlDataTypeSpec type;
            if (!DataType(p, e, type)) return false;
            if constexpr (P::Builds)
            {
                e->FDataType = type.DataType;
                e->FSize = type.Size;
                e->FDecimalPlaces = type.Decimals;
                e->FCharacterSet.SetToken(type.CharacterSet);
                e->FCodepage = type.CodePage;
                e->FCollationName.SetToken(type.CollationName);
                e->FLocale = uint32_t(type.Locale);
                e->FIncStart = type.IncStart;
                e->FIncStep = type.IncStep;
                // The struct carries the flags as a pointer, which is passed to the element here.
                // DataType was given this element as the parent.
                e->FCompareFlags = type.CompareFlags;
            }
            // DEFAULT has its place before NOT NULL. In a INTEGER NOT NULL DEFAULT 1 the
            // definition ends after NULL, and the list of table items then meets DEFAULT where it
            // expects a comma or the closing parenthesis.
            p.Option(
                [&]
                {
                    TqmSqlDefaultType kind = dtNull;
                    TqmSqlLiteral* literal = nullptr;
                    if (!p.Sequence([&] { return p.Token(tkDEFAULT) && DefaultValue(p, e, kind, literal); }))
                        return false;
                    if constexpr (P::Builds)
                    {
                        e->FDefaultType = kind;
                        e->FDefaultValue = literal;
                    }
                    return true;
                });
            // The option is evaluated in both kinds of pass and only the store depends on
            // P::Builds. With the tests the other way round, a pass that does not build would
            // leave NOT NULL unread.
            if (p.Option([&] { return p.Sequence([&] { return p.Token(tkNOT) && p.Token(tkNULL); }); }))
                if constexpr (P::Builds) e->FRequired = true;
            // [ CONSTRAINT Name ]
            auto constraintName = [&](PTokenRecord& aName)
            {
                // A missing name is no error: aName stays null and the lambda returns. Its result
                // can be ignored, as it is true in either case.
                p.Option([&] { return p.Sequence([&] { return p.Token(tkCONSTRAINT) && Name(p, aName); }); });
                return true;
            };
            // A column may have several of these constraints, in any order. With CONSTRAINT f
            // REFERENCES t the last round reads CONSTRAINT f, finds no key, unique or check and
            // fails; the foreign key clause after the loop has to find the name again, so the
            // round must give its tokens back.
            p.Repeat(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // Declared inside the round so that a name does not carry over to the
                            // next constraint. In CONSTRAINT p PRIMARY KEY UNIQUE the name p goes
                            // to the primary key, and the unique key gets a null token.
                            PTokenRecord constraint = nullptr;
                            constraintName(constraint);
                            return p.Choice(
                                       [&]
                                       {
                                           if (!p.Sequence([&]
                                                           { return p.Token(tkPRIMARY) && p.Token(tkKEY); }))
                                               return false;
                                           if constexpr (P::Builds)
                                           {
                                               // A primary key column may not be null, so PRIMARY
                                               // KEY also marks the column as required, even when
                                               // NOT NULL was not written.
                                               e->FPrimaryKey = e->FRequired = true;
                                               e->FConstraintNamePrimary.SetToken(constraint);
                                           }
                                           return true;
                                       },
                                       [&]
                                       {
                                           if (!p.Token(tkUNIQUE)) return false;
                                           if constexpr (P::Builds)
                                           {
                                               e->FUniqueKey = true;
                                               e->FConstraintNameUnique.SetToken(constraint);
                                           }
                                           return true;
                                       },
                                       [&]
                                       {
                                           return p.Sequence(
                                               [&]
                                               {
                                                   TqmSqlCondExp* check = nullptr;
                                                   if (!(p.Token(tkCHECK) && p.Token(tkLeftParen) &&
                                                         Condition(p, e, check)))
                                                       return false;
                                                   if constexpr (P::Builds)
                                                   {
                                                       // The loop lets CHECK appear more than once, so the
                                                       // field may already hold a condition from an earlier
                                                       // round. It goes through ReplaceChild instead of a
                                                       // plain assignment for that reason, and the last
                                                       // CHECK is the one the element keeps.
                                                       ReplaceChild(e->FCheck, check);
                                                       e->FConstraintNameCheck.SetToken(constraint);
                                                   }
                                                   return p.Token(tkRightParen);
                                               });
                                       }) >= 0;
                        });
                });
            // Tried once, after the loop. A column therefore has at most one REFERENCES clause,
            // and PRIMARY KEY, UNIQUE or CHECK written after it is left unread.
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            PTokenRecord constraint = nullptr, table = nullptr;
                            constraintName(constraint);
                            if (!(p.Token(tkREFERENCES) && Name(p, table))) return false;
                            if constexpr (P::Builds)
                            {
                                e->FForeignKey = true;
                                e->FForeignConstraintName.SetToken(constraint);
                                e->FForeignKeyTable.SetToken(table);
                            }
                            // The column of the other table may be omitted; FForeignKeyColumn is
                            // then not set here. One name is the limit in this form: with (x, y)
                            // the comma stands where the parenthesis should close. Keys of several
                            // columns need a table constraint.
                            p.Option(
                                [&]
                                {
                                    PTokenRecord column = nullptr;
                                    if (!p.Sequence(
                                            [&] {
                                                return p.Token(tkLeftParen) && Name(p, column) &&
                                                       p.Token(tkRightParen);
                                            }))
                                        return false;
                                    if constexpr (P::Builds)
                                    {
                                        e->FForeignKeyColumn = qmNew<TqmSqlColumn>(e);
                                        e->FForeignKeyColumn->SetColumnName(column);
                                    }
                                    return true;
                                });
                            // Both actions are stored, also when just one was written. REFERENCES
                            // t ON DELETE CASCADE gives RESTRICT for the update and CASCADE for
                            // the delete.
                            TqmSqlReferenceAction update = raRestrict, remove = raRestrict;
                            p.Repeat([&] { return ReferentialAction(p, update, remove); });
                            if constexpr (P::Builds)
                            {
                                e->FUpdateAction = update;
                                e->FDeleteAction = remove;
                            }
                            return true;
                        });
                });
            // DESCRIPTION ends the definition. As it comes after the constraints and the foreign
            // key, none of those can follow it.
            p.Option(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkDESCRIPTION) && p.Token(tkString); }))
                        return false;
                    if constexpr (P::Builds) e->FDescription.SetToken(p.CurTokenPtr());
                    return true;
                });
            if constexpr (P::Builds) aNode = element.release();
            return true;
        });
}

// ON ( UPDATE | DELETE ) RefAction, RefAction = CASCADE | RESTRICT | SET NULL | SET DEFAULT. A later clause
// for the same kind wins.
template <class P>
bool TqmSqlGrammar::ReferentialAction(P& p, TqmSqlReferenceAction& aUpdate, TqmSqlReferenceAction& aDelete)
{
    int32_t kind = -1, action = -1;
    // The result is stored only after the whole clause has matched. A clause such as ON DELETE
    // without an action fails and leaves both of the caller's values alone.
    if (!p.Sequence(
            [&]
            {
                if (!p.Token(tkON)) return false;
                kind = p.Choice([&] { return p.Token(tkUPDATE); }, [&] { return p.Token(tkDELETE); });
                if (kind < 0) return false;
                // The position of the alternative becomes the enum value by the cast below, so the
                // order here must be that of TqmSqlReferenceAction. ON DELETE SET NULL gives kind
                // 1 and action 2, and the value 2 goes to aDelete. An alternative put in between
                // would shift the later ones.
                action = p.Choice(
                    [&] { return p.Token(tkCASCADE); }, [&] { return p.Token(tkRESTRICT); },
                    [&] { return p.Sequence([&] { return p.Token(tkSET) && p.Token(tkNULL); }); },
                    [&] { return p.Sequence([&] { return p.Token(tkSET) && p.Token(tkDEFAULT); }); });
                return action >= 0;
            }))
        return false;
    (kind == 0 ? aUpdate : aDelete) = TqmSqlReferenceAction(action);
    return true;
}

// DefaultValue = NULL | ( SignedFloatLiteral | SignedIntegerLiteral | StringLiteral | DateLiteral
//   | TimeLiteral | TimestampLiteral | IntervalLiteral | TruthLiteral | BinaryLiteral | GuidLiteral )
//   | EMPTY | CURRENT_DATE | CURRENT_TIME | LOCALTIME | CURRENT_TIMESTAMP | CURRENT_DATETIME
//   | LOCALTIMESTAMP | NEWGUID | CURRENT_USER | USER | SESSION_USER
// A literal's node is made with aParent as its parent.
template <class P>
bool TqmSqlGrammar::DefaultValue(P& p, TqmSqlNode* aParent, TqmSqlDefaultType& aType,
                                 TqmSqlLiteral*& aLiteral)
{
    // Receives the node of whichever literal form matches. NULL and the keyword forms put nothing
    // into it.
    TqmSqlNodeHold<TqmSqlLiteral> literal;
    // A literal of class L made after its tokens.
    auto make = [&]<class L>() -> L* { return MakeHeld<L, P>(literal, aParent); };
    // A literal made by a literal production.
    auto production = [&](auto aProduction)
    {
        // The inner lambda outlives the call that makes it, so it takes the member pointer by
        // value and the rest by reference. The production's literal moves into the hold at once,
        // so that it leaves this function by the same path as the literals made directly.
        return [&, aProduction]
        {
            TqmSqlLiteral* made = nullptr;
            if (!(this->*aProduction)(p, aParent, made)) return false;
            if constexpr (P::Builds) literal.reset(made);
            return true;
        };
    };
    auto minus = [&] { return p.Option([&] { return p.Token(tkMinus); }); };
    // Indexed by the position of the keyword in the third alternative below, so the two lists must
    // be kept in step entry for entry. Several keywords share a type: CURRENT_TIME and LOCALTIME
    // sit at 2 and 3, and both give dtTime.
    static constexpr TqmSqlDefaultType cSpecial[] = {dtEmpty,       dtDate,        dtTime,       dtTime,
                                                     dtDateTime,    dtDateTime,    dtDateTime,   dtNewGuid,
                                                     dtCurrentUser, dtCurrentUser, dtCurrentUser};
    int32_t special = -1;
    // The index tells the group: 0 for NULL, 1 for a literal, 2 for a keyword. The assignment of
    // aType at the end depends on these three positions.
    int32_t form = p.Choice(
        [&] { return p.Token(tkNULL); },
        [&]
        {
            return p.Choice(
                       [&]
                       {
                           return p.Sequence(
                               [&]
                               {
                                   // For -5 this alternative reads the minus, finds no float and
                                   // fails. The integer alternative then reads the minus a second
                                   // time, so the failed sequence has to leave it unread.
                                   bool negated = minus();
                                   if (!p.Token(tkFloat)) return false;
                                   if constexpr (P::Builds)
                                   {
                                       auto* made = make.template operator()<TqmSqlFloatLiteral>();
                                       made->SetValue(p.CurTokenPtr());
                                       // The sign is kept apart from the value: the token is
                                       // stored as written and Negated tells whether a minus came
                                       // before it. The integer literal below folds the sign into
                                       // its value instead.
                                       made->Negated = negated;
                                   }
                                   return true;
                               });
                       },
                       [&]
                       {
                           return p.Sequence(
                               [&]
                               {
                                   bool negated = minus();
                                   // The limit applies to the digits without the sign. Up to
                                   // INT64_MAX the value can be negated without overflow. The
                                   // smallest 64-bit integer cannot be written this way, as its
                                   // digits are one above the limit.
                                   if (!p.Integer(tkUnsignedInteger, INT64_MAX)) return false;
                                   if constexpr (P::Builds)
                                       make.template operator()<TqmSqlIntegerLiteral>()->FValue =
                                           negated ? -p.CurTokenAsInt64() : p.CurTokenAsInt64();
                                   return true;
                               });
                       },
                       production(&TqmSqlGrammar::StringLiteral<P>),
                       production(&TqmSqlGrammar::DateLiteral<P>), production(&TqmSqlGrammar::TimeLiteral<P>),
                       production(&TqmSqlGrammar::TimestampLiteral<P>),
                       production(&TqmSqlGrammar::IntervalLiteral<P>),
                       production(&TqmSqlGrammar::TruthLiteral<P>),
                       production(&TqmSqlGrammar::BinaryLiteral<P>),
                       production(&TqmSqlGrammar::GuidLiteral<P>)) >= 0;
        },
        [&]
        {
            // The position found here selects the entry of cSpecial. CURRENT_TIMESTAMP is at 4 and
            // so becomes dtDateTime; SESSION_USER is at 10, the last entry, and becomes
            // dtCurrentUser.
            special = p.Choice([&] { return p.Token(tkEMPTY); }, [&] { return p.Token(tkCURRENT_DATE); },
                               [&] { return p.Token(tkCURRENT_TIME); }, [&] { return p.Token(tkLOCALTIME); },
                               [&] { return p.Token(tkCURRENT_TIMESTAMP); },
                               [&] { return p.Token(tkCURRENT_DATETIME); },
                               [&] { return p.Token(tkLOCALTIMESTAMP); }, [&] { return p.Token(tkNEWGUID); },
                               [&] { return p.Token(tkCURRENT_USER); }, [&] { return p.Token(tkUSER); },
                               [&] { return p.Token(tkSESSION_USER); });
            return special >= 0;
        });
    if (form < 0) return false;
    if constexpr (P::Builds)
    {
        // special is used as an index only when form is 2, and that alternative succeeds only with
        // special at 0 or above, so its initial -1 does not reach the table.
        aType = form == 0 ? dtNull : form == 1 ? dtLiteral : cSpecial[special];
        // Ownership passes to the caller here. For NULL and the keywords nothing was put into the
        // hold, so the type alone says what the default is.
        aLiteral = literal.release();
    }
    return true;
}

// ParenColumnList = "(" Name { "," Name } ")"
template <class P, class Add> bool TqmSqlGrammar::ParenColumnList(P& p, Add&& aAdd)
{
    // The names go to aAdd one at a time as they are read, not as a list at the end. If a later
    // token fails, the earlier names have already been added, so the caller has to give up the
    // node that received them.
    return p.Sequence(
        [&]
        {
            return p.Token(tkLeftParen) &&
                   p.List(
                       [&]
                       {
                           PTokenRecord name = nullptr;
                           if (!Name(p, name)) return false;
                           // aAdd runs only in a pass that builds. It may therefore use nodes that
                           // do not exist otherwise, and the caller must have made its node before
                           // it calls this production.
                           if constexpr (P::Builds) aAdd(name);
                           return true;
                       },
                       [&] { return p.Token(tkComma); }) &&
                   p.Token(tkRightParen);
        });
}

// TableConstraint = [ CONSTRAINT Name ] ( PRIMARY KEY ParenColumnList | UNIQUE ParenColumnList
//   | FOREIGN KEY ParenColumnList REFERENCES Name [ ParenColumnList ] { ON ( UPDATE | DELETE ) RefAction }
//   | CHECK "(" Condition ")" )
template <class P>
bool TqmSqlGrammar::TableConstraint(P& p, TqmSqlNode* aParent, TqmSqlTableConstraint*& aNode)
{
    TqmSqlNodeHold<TqmSqlTableConstraint> constraint;
    // Makes the callback for ParenColumnList: true collects the columns of the referenced table,
    // false those of the constrained one. The hold is still empty here, but it is captured by
    // reference and read when a name arrives, by which time the node has been made.
    auto column = [&](bool aForeign)
    {
        return [&, aForeign](PTokenRecord aName)
        {
            // The column is given its parent and added to the constraint before its name is set.
            // Names arrive in the order they were written, and so do the columns in the
            // constraint.
            auto* made = qmNew<TqmSqlColumn>(constraint.get());
            if (aForeign)
                constraint->AddForeignColumn(made);
            else
                constraint->AddColumn(made);
            made->SetColumnName(aName);
        };
    };
    return p.Sequence(
        [&]
        {
            PTokenRecord name = nullptr;
            p.Option([&] { return p.Sequence([&] { return p.Token(tkCONSTRAINT) && Name(p, name); }); });
            if constexpr (P::Builds)
            {
                // The node is made before it is known which constraint follows, or whether there
                // is one, because the column callback and the check condition need it. If no form
                // matches, the hold keeps it and aNode is not changed.
                constraint.reset(qmNew<TqmSqlTableConstraint>(aParent));
                constraint->FName.SetToken(name);
            }
            TqmSqlTableConstraint* c = constraint.get();
            // The forms start with different keywords, so a form that fails on its first word has
            // added no column. This is what allows them to share one constraint node.
            if (p.Choice(
                    [&]
                    {
                        if (!p.Sequence(
                                [&] {
                                    return p.Token(tkPRIMARY) && p.Token(tkKEY) &&
                                           ParenColumnList(p, column(false));
                                }))
                            return false;
                        if constexpr (P::Builds) c->FPrimaryKey = true;
                        return true;
                    },
                    [&]
                    {
                        if (!p.Sequence([&]
                                        { return p.Token(tkUNIQUE) && ParenColumnList(p, column(false)); }))
                            return false;
                        if constexpr (P::Builds) c->FUnique = true;
                        return true;
                    },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                PTokenRecord table = nullptr;
                                // The first list holds the columns of this table. In FOREIGN KEY
                                // (a, b) REFERENCES t (x, y) a and b go to AddColumn, and x and y
                                // go to AddForeignColumn by the optional list further down.
                                if (!(p.Token(tkFOREIGN) && p.Token(tkKEY) &&
                                      ParenColumnList(p, column(false)) && p.Token(tkREFERENCES) &&
                                      Name(p, table)))
                                    return false;
                                if constexpr (P::Builds) c->FForeignKeyTable.SetToken(table);
                                p.Option([&] { return ParenColumnList(p, column(true)); });
                                // Both start as RESTRICT and are stored together after the loop,
                                // so an action that was not written has a value too. ON UPDATE and
                                // ON DELETE may come in either order.
                                TqmSqlReferenceAction update = raRestrict, remove = raRestrict;
                                p.Repeat([&] { return ReferentialAction(p, update, remove); });
                                if constexpr (P::Builds)
                                {
                                    c->FUpdateAction = update;
                                    c->FDeleteAction = remove;
                                }
                                return true;
                            });
                    },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                TqmSqlCondExp* check = nullptr;
                                if (!(p.Token(tkCHECK) && p.Token(tkLeftParen) && Condition(p, c, check)))
                                    return false;
                                // The condition was parsed with the constraint as its parent. It
                                // is attached before the closing parenthesis is checked; if that
                                // is missing, the constraint is not handed out.
                                if constexpr (P::Builds) c->FCheck = check;
                                return p.Token(tkRightParen);
                            });
                    }) < 0)
                return false;
            if constexpr (P::Builds) aNode = constraint.release();
            return true;
        });
}

// CreateIndex = [ UNIQUE | PRIMARY ] INDEX Name ON Name [ "." Name ] "(" IndexColumn { "," IndexColumn } ")"
// IndexColumn = Name SortOptions
template <class P> bool TqmSqlGrammar::CreateIndex(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlCREATEINDEX> index;
    return p.Sequence(
        [&]
        {
            // Takes 0 for UNIQUE, 1 for PRIMARY and -1 for a plain index. The comparisons below
            // turn it into two flags, of which at most one is true.
            int32_t kind = -1;
            p.Option(
                [&]
                {
                    kind = p.Choice([&] { return p.Token(tkUNIQUE); }, [&] { return p.Token(tkPRIMARY); });
                    return kind >= 0;
                });
            PTokenRecord name = nullptr, database = nullptr, table = nullptr;
            if (!(p.Token(tkINDEX) && Name(p, name) && p.Token(tkON) && QualifiedName(p, database, table) &&
                  p.Token(tkLeftParen)))
                return false;
            if constexpr (P::Builds)
            {
                index.reset(qmNew<TqmSqlCREATEINDEX>(aParent));
                index->FUnique = kind == 0;
                index->FPrimary = kind == 1;
                index->FIndexName.SetToken(name);
                index->FDatabaseName.SetToken(database);
                index->FTableName.SetToken(table);
            }
            TqmSqlCREATEINDEX* x = index.get();
            if (!p.List(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                PTokenRecord column = nullptr;
                                if (!Name(p, column)) return false;
                                // Stays null in a pass that does not build and is passed to
                                // SortOptions all the same. In a building pass it has to exist
                                // before that call, because it is the parent given to the options.
                                TqmSqlIndexElement* element = nullptr;
                                if constexpr (P::Builds)
                                {
                                    // The element joins the index before its sort options are read
                                    // and is completed afterwards. If the options fail, so does
                                    // the item, and the index with the unfinished element is not
                                    // released unless the rest of the list still matches.
                                    element = x->AddElement(qmNew<TqmSqlIndexElement>(x));
                                    element->FCol = qmNew<TqmSqlColumn>(element);
                                    element->FCol->SetColumnName(column);
                                }
                                // One struct for each column, so a collation or direction given
                                // for one does not pass to the next. In (a DESC, b) the options of
                                // b start afresh.
                                TqmSqlSortOptions options;
                                if (!SortOptions(p, element, options)) return false;
                                if constexpr (P::Builds)
                                {
                                    element->FCollationName.SetToken(options.Collation.CollationName);
                                    element->FLocaleInt = options.Collation.Locale;
                                    element->FCompareFlags = options.Collation.CompareFlags;
                                    element->FIgnoreCase = options.IgnoreCase;
                                    element->FDescending = options.Descending;
                                    element->FNullBehaviour = options.NullBehaviour;
                                }
                                return true;
                            });
                    },
                    [&] { return p.Token(tkComma); }))
                return false;
            if (!p.Token(tkRightParen)) return false;
            if constexpr (P::Builds) aNode = index.release();
            return true;
        });
}

// CreateView = VIEW Name [ "." Name ] [ "(" ColumnNameList ")" ] [ DESCRIPTION <character_string_literal> ]
//              AS QueryExpression
// The source runs from CREATE through the token after the query.
template <class P>
bool TqmSqlGrammar::CreateView(P& p, TqmSqlNode* aParent, int32_t aCreateToken, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlCREATEVIEW> view;
    return p.Sequence(
        [&]
        {
            PTokenRecord database = nullptr, name = nullptr;
            if (!(p.Token(tkVIEW) && QualifiedName(p, database, name))) return false;
            if constexpr (P::Builds)
            {
                // Made before the column list because both the list and the query take the view as
                // their parent.
                view.reset(qmNew<TqmSqlCREATEVIEW>(aParent));
                view->FViewName.SetToken(name);
                view->FDatabaseName.SetToken(database);
            }
            TqmSqlCREATEVIEW* v = view.get();
            // Set to null first, since the list may be missing and the result of the call below is
            // not tested.
            TqmSqlNodeList* columns = nullptr;
            OptionalColumnNames(p, v, columns);
            if constexpr (P::Builds) v->FColumnList = columns;
            p.Option(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkDESCRIPTION) && p.Token(tkString); }))
                        return false;
                    if constexpr (P::Builds) v->FDescription.SetToken(p.CurTokenPtr());
                    return true;
                });
            TqmSqlTableExp* query = nullptr;
            if (!(p.Token(tkAS) && QueryExpression(p, v, query))) return false;
            if constexpr (P::Builds)
            {
                v->FTableExp = query;
                // Has to wait until the query has been parsed completely, because the end of the
                // text is taken from the current token. The start is the index of CREATE that
                // CreateStatement noted before it chose this form.
                v->FSource = p.SourceExtract(aCreateToken, p.CurToken() + 1);
                aNode = view.release();
            }
            return true;
        });
}

// CreateAlias = ALIAS Name FROM ( <character_string_literal> [ ENFORCE ] | MEMORY )
template <class P> bool TqmSqlGrammar::CreateAlias(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // These start as null so that a part that was not written reaches the node as a null token;
    // with FROM MEMORY the path stays that way.
    PTokenRecord name = nullptr, path = nullptr;
    bool enforce = false;
    int32_t form = -1;
    if (!p.Sequence(
            [&]
            {
                if (!(p.Token(tkALIAS) && Name(p, name) && p.Token(tkFROM))) return false;
                form = p.Choice(
                    [&]
                    {
                        if (!p.Token(tkString)) return false;
                        // The pointer is taken before ENFORCE is tried. If that word matches, it
                        // becomes the current token, and CurTokenPtr() would no longer give the
                        // path.
                        if constexpr (P::Builds) path = p.CurTokenPtr();
                        enforce = p.Option([&] { return p.Token(tkENFORCE); });
                        return true;
                    },
                    [&] { return p.Token(tkMEMORY); });
                return form >= 0;
            }))
        return false;
    // All tokens have been read by now and nothing can fail any more, so the node goes straight to
    // aNode without a hold.
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlCREATEALIAS>(aParent);
        node->FAliasName.SetToken(name);
        node->FAliasPath.SetToken(path);
        node->FEnforce = enforce;
        node->FInMemory = form == 1;
        aNode = node;
    }
    return true;
}

// CreateAssembly = [ SCRIPT | NET ] ASSEMBLY Name [ AUTHORIZATION Name ] FROM <character_string_literal>
template <class P> bool TqmSqlGrammar::CreateAssembly(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // Takes 0 for SCRIPT, 1 for NET and -1 when no type is written; the type stored in the node is
    // chosen from these values.
    int32_t kind = -1;
    PTokenRecord name = nullptr, owner = nullptr;
    if (!p.Sequence(
            [&]
            {
                p.Option(
                    [&]
                    {
                        kind = p.Choice([&] { return p.Token(tkSCRIPT); }, [&] { return p.Token(tkNET); });
                        return kind >= 0;
                    });
                if (!(p.Token(tkASSEMBLY) && Name(p, name))) return false;
                p.Option([&]
                         { return p.Sequence([&] { return p.Token(tkAUTHORIZATION) && Name(p, owner); }); });
                return p.Token(tkFROM) && p.Token(tkString);
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmsqlCREATEASSEMBLY>(aParent);
        node->fAssemblyType = kind == 0 ? u"SCRIPT" : kind == 1 ? u"NET" : u"";
        node->fAssemblyName.SetToken(name);
        // The path can be fetched this late because the string is the last token of the production
        // and nothing has been matched since.
        node->fAssemblyPath.SetToken(p.CurTokenPtr());
        aNode = node;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// ALTER

// AlterStatement = ALTER ( AlterTable | AlterAlias | AlterSystemPassword )
template <class P> bool TqmSqlGrammar::AlterStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // The forms write straight into the caller's aNode. There is no local node as in
    // CreateStatement, because nothing has to be added once a form has matched.
    auto form = [&](auto aProduction)
    { return [&, aProduction] { return (this->*aProduction)(p, aParent, aNode); }; };
    return p.Sequence(
        [&]
        {
            return p.Token(tkALTER) &&
                   p.Choice(form(&TqmSqlGrammar::AlterTable<P>), form(&TqmSqlGrammar::AlterAlias<P>),
                            form(&TqmSqlGrammar::AlterSystemPassword<P>)) >= 0;
        });
}

// AlterTable = TABLE Name [ "." Name ] ( ADD ( [ COLUMN ] ColumnDefinition | TableConstraint )
//   | ALTER [ COLUMN ] Name ( SET DEFAULT DefaultValue | DROP ( DEFAULT | CONSTRAINT NOT NULL )
//       | ADD CONSTRAINT NOT NULL | SET DESCRIPTION <character_string_literal>
//       | CAST [ AS ] DataType ( IGNORE | RESTRICT ) [ WITH BESTFIT ] | RENAME [ TO ] Name ( IGNORE |
//       RESTRICT ) )
//   | DROP ( [ COLUMN IfExistsOption ] Name [ RESTRICT ] | CONSTRAINT IfExistsOption Name [ RESTRICT ] )
//   | SET DESCRIPTION <character_string_literal> | RENAME [ TO ] Name ( IGNORE | RESTRICT ) )
template <class P> bool TqmSqlGrammar::AlterTable(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlALTERTABLE> alter;
    return p.Sequence(
        [&]
        {
            PTokenRecord database = nullptr, table = nullptr;
            if (!(p.Token(tkTABLE) && QualifiedName(p, database, table))) return false;
            if constexpr (P::Builds)
            {
                alter.reset(qmNew<TqmSqlALTERTABLE>(aParent));
                // Alterations without an IGNORE or RESTRICT that counts keep this value. The
                // qualifier helper below replaces it for CAST and for both kinds of RENAME.
                alter->AccessQualifier = aqNopref;
                alter->FTableName.SetToken(table);
                alter->FDatabaseName.SetToken(database);
            }
            TqmSqlALTERTABLE* a = alter.get();
            auto optional = [&](int32_t aKeyword)
            {
                // Yields true whether or not the word is there, so an optional word can stand in
                // the middle of an && chain.
                p.Option([&] { return p.Token(aKeyword); });
                return true;
            };
            // ( IGNORE | RESTRICT ) as the access qualifier.
            auto qualifier = [&]
            {
                // One of the two words is required wherever this helper is called. RENAME TO b
                // without IGNORE or RESTRICT is therefore refused, although the name itself has
                // been read.
                int32_t which =
                    p.Choice([&] { return p.Token(tkIGNORE); }, [&] { return p.Token(tkRESTRICT); });
                if constexpr (P::Builds) a->AccessQualifier = which == 0 ? aqIgnore : aqRestrict;
                return which >= 0;
            };
            // [ TO ] Name ( IGNORE | RESTRICT ): the new name.
            auto rename = [&]
            {
                PTokenRecord name = nullptr;
                if (!(optional(tkTO) && Name(p, name))) return false;
                // The same field takes the new name of a column and that of a table. Which of them
                // is meant follows from FAlteration: saAlter with FChangeName for a column,
                // saRenameTable for the table.
                if constexpr (P::Builds) a->FNewName.SetToken(name);
                return qualifier();
            };
            // The column of ALTER and DROP.
            auto column = [&](PTokenRecord aName)
            {
                if constexpr (P::Builds)
                {
                    a->FCol = qmNew<TqmSqlColumn>(a);
                    a->FCol->SetColumnName(aName);
                }
            };
            auto description = [&](TqmSqlTokenName TqmSqlALTERTABLE::*aField)
            {
                // Serves the descriptions of a column and of the table, told apart by the member
                // pointer. The caller sets the matching alteration afterwards.
                if (!p.Sequence([&]
                                { return p.Token(tkSET) && p.Token(tkDESCRIPTION) && p.Token(tkString); }))
                    return false;
                if constexpr (P::Builds) (a->*aField).SetToken(p.CurTokenPtr());
                return true;
            };
            auto alteration = [&](TqmSqlAlteration aAlteration)
            {
                // Returns true so that it can close an && chain: the kind is then recorded only
                // when everything before it has matched.
                if constexpr (P::Builds) a->FAlteration = aAlteration;
                return true;
            };
            if (p.Choice(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                return p.Token(tkADD) &&
                                       p.Choice(
                                           [&]
                                           {
                                               TqmSqlTableElement* element = nullptr;
                                               // The word COLUMN and the definition form one unit.
                                               // For ADD CONSTRAINT c UNIQUE (a) the unit fails,
                                               // and the constraint form starts again from the
                                               // token after ADD.
                                               if (!p.Sequence(
                                                       [&] {
                                                           return optional(tkCOLUMN) &&
                                                                  ColumnDefinition(p, a, element);
                                                       }))
                                                   return false;
                                               if constexpr (P::Builds) a->FElementToAdd = element;
                                               return alteration(saAdd);
                                           },
                                           [&]
                                           {
                                               TqmSqlTableConstraint* constraint = nullptr;
                                               if (!TableConstraint(p, a, constraint)) return false;
                                               if constexpr (P::Builds) a->FConstraintToAdd = constraint;
                                               return alteration(saAddConstraint);
                                           }) >= 0;
                            });
                    },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                PTokenRecord name = nullptr;
                                if (!(p.Token(tkALTER) && optional(tkCOLUMN) && Name(p, name))) return false;
                                // Column and kind are set before the choice because the changes
                                // below share them. A single change is read for each statement:
                                // the choice ends with the first one that matches.
                                column(name);
                                alteration(saAlter);
                                return p.Choice(
                                           [&]
                                           {
                                               TqmSqlDefaultType kind = dtNull;
                                               TqmSqlLiteral* literal = nullptr;
                                               // SET also starts the description form further down.
                                               // For SET DESCRIPTION this sequence fails at its
                                               // second word and has to leave SET unread for the
                                               // later form.
                                               if (!p.Sequence(
                                                       [&] {
                                                           return p.Token(tkSET) && p.Token(tkDEFAULT) &&
                                                                  DefaultValue(p, a, kind, literal);
                                                       }))
                                                   return false;
                                               if constexpr (P::Builds)
                                               {
                                                   a->FDefaultType = kind;
                                                   a->FDefaultValue = literal;
                                               }
                                               return true;
                                           },
                                           [&]
                                           {
                                               return p.Sequence(
                                                   [&]
                                                   {
                                                       if (!p.Token(tkDROP)) return false;
                                                       // DROP DEFAULT gives 0 and sets FDropDefault; DROP
                                                       // CONSTRAINT NOT NULL gives 1 and sets
                                                       // FDropRequired. Both leave FAlteration at saAlter,
                                                       // so the flags say what is changed.
                                                       int32_t what = p.Choice(
                                                           [&] { return p.Token(tkDEFAULT); },
                                                           [&] {
                                                               return p.Sequence(
                                                                   [&] {
                                                                       return p.Token(tkCONSTRAINT) &&
                                                                              p.Token(tkNOT) &&
                                                                              p.Token(tkNULL);
                                                                   });
                                                           });
                                                       if constexpr (P::Builds)
                                                           (what == 0 ? a->FDropDefault : a->FDropRequired) =
                                                               true;
                                                       return what >= 0;
                                                   });
                                           },
                                           [&]
                                           {
                                               if (!p.Sequence(
                                                       [&] {
                                                           return p.Token(tkADD) && p.Token(tkCONSTRAINT) &&
                                                                  p.Token(tkNOT) && p.Token(tkNULL);
                                                       }))
                                                   return false;
                                               if constexpr (P::Builds) a->FAddRequired = true;
                                               return true;
                                           },
                                           [&] {
                                               return description(&TqmSqlALTERTABLE::FColumnDescription) &&
                                                      alteration(saSetColumnDescription);
                                           },
                                           [&]
                                           {
                                               return p.Sequence(
                                                   [&]
                                                   {
                                                       TqmSqlDataTypeSpec type;
                                                       if (!(p.Token(tkCAST) && optional(tkAS) &&
                                                             DataType(p, a, type)))
                                                           return false;
                                                       if constexpr (P::Builds)
                                                       {
                                                           // The flag records that a type was given; the fields
                                                           // after it are copied from the struct that DataType
                                                           // filled, as in a column definition.
                                                           a->FChangeType = true;
                                                           a->FDataType = type.DataType;
                                                           a->FSize = type.Size;
                                                           a->FDecimalPlaces = type.Decimals;
                                                           a->FCharacterSet.SetToken(type.CharacterSet);
                                                           a->FCodepage = type.CodePage;
                                                           a->FCollationName.SetToken(type.CollationName);
                                                           a->FLocale = type.Locale;
                                                           ReplaceChild(a->FCompareFlags, type.CompareFlags);
                                                       }
                                                       if (!qualifier()) return false;
                                                       // BESTFIT comes after the required word, as in CAST
                                                       // AS INTEGER RESTRICT WITH BESTFIT. Written before
                                                       // RESTRICT it would make the qualifier fail, and the
                                                       // whole CAST with it.
                                                       bool bestFit = p.Option(
                                                           [&] {
                                                               return p.Sequence(
                                                                   [&] {
                                                                       return p.Token(tkWITH) &&
                                                                              p.Token(tkBESTFIT);
                                                                   });
                                                           });
                                                       if constexpr (P::Builds) a->BestFit = bestFit;
                                                       return true;
                                                   });
                                           },
                                           [&]
                                           {
                                               if (!p.Sequence([&] { return p.Token(tkRENAME) && rename(); }))
                                                   return false;
                                               if constexpr (P::Builds) a->FChangeName = true;
                                               return true;
                                           }) >= 0;
                            });
                    },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                // Shared by the two forms of DROP. Each of them calls
                                // IfExistsOption for itself or leaves the value false, so the flag
                                // stored in the node belongs to the form that matched.
                                bool exists = false;
                                PTokenRecord name = nullptr;
                                return p.Token(tkDROP) &&
                                       p.Choice(
                                           [&]
                                           {
                                               return p.Sequence(
                                                   [&]
                                                   {
                                                       // IF EXISTS is looked for only after the word
                                                       // COLUMN. DROP a and DROP COLUMN a both leave exists
                                                       // false, and DROP COLUMN IF EXISTS a makes it true.
                                                       p.Option(
                                                           [&] {
                                                               return p.Sequence(
                                                                   [&] {
                                                                       return p.Token(tkCOLUMN) &&
                                                                              IfExistsOption(p, exists);
                                                                   });
                                                           });
                                                       if (!Name(p, name)) return false;
                                                       column(name);
                                                       if constexpr (P::Builds) a->FCheckExists = exists;
                                                       return optional(tkRESTRICT) && alteration(saDrop);
                                                   });
                                           },
                                           [&]
                                           {
                                               return p.Sequence(
                                                   [&]
                                                   {
                                                       if (!(p.Token(tkCONSTRAINT) &&
                                                             IfExistsOption(p, exists) && Name(p, name)))
                                                           return false;
                                                       if constexpr (P::Builds)
                                                       {
                                                           a->FConstraintToDrop.SetToken(name);
                                                           a->FCheckExists = exists;
                                                       }
                                                       // RESTRICT is read here as an optional last word and
                                                       // does not touch AccessQualifier, unlike the word in
                                                       // CAST and RENAME.
                                                       return optional(tkRESTRICT) &&
                                                              alteration(saDropConstraint);
                                                   });
                                           }) >= 0;
                            });
                    },
                    [&] {
                        return description(&TqmSqlALTERTABLE::FTableDescription) &&
                               alteration(saSetTableDescription);
                    },
                    [&] {
                        // Shares the rename helper with the column form, so the table's new name
                        // also needs IGNORE or RESTRICT after it. FCol is not set on this path.
                        return p.Sequence([&] { return p.Token(tkRENAME) && rename(); }) &&
                               alteration(saRenameTable);
                    }) < 0)
                return false;
            if constexpr (P::Builds) aNode = alter.release();
            return true;
        });
}

// AlterAlias = ALIAS Name SET ( PATH TO ( <character_string_literal> [ ENFORCE ] | MEMORY ) | NAME TO Name )
template <class P> bool TqmSqlGrammar::AlterAlias(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // Each of the two forms fills its own part. SET NAME TO b leaves the path null and enforce
    // false; SET PATH TO 'x' leaves the new name null.
    PTokenRecord name = nullptr, path = nullptr, newName = nullptr;
    bool enforce = false;
    if (!p.Sequence(
            [&]
            {
                return p.Token(tkALIAS) && Name(p, name) && p.Token(tkSET) &&
                       p.Choice(
                           [&]
                           {
                               return p.Sequence(
                                   [&]
                                   {
                                       return p.Token(tkPATH) && p.Token(tkTO) &&
                                              p.Choice(
                                                  [&]
                                                  {
                                                      if (!p.Token(tkString)) return false;
                                                      // Taken before ENFORCE is tried, because that word
                                                      // would become the current token in place of the
                                                      // path.
                                                      if constexpr (P::Builds) path = p.CurTokenPtr();
                                                      enforce = p.Option([&] { return p.Token(tkENFORCE); });
                                                      return true;
                                                  },
                                                  [&] { return p.Token(tkMEMORY); }) >= 0;
                                   });
                           },
                           [&] {
                               return p.Sequence(
                                   [&] { return p.Token(tkNAME) && p.Token(tkTO) && Name(p, newName); });
                           }) >= 0;
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlALTERALIAS>(aParent);
        node->FAliasName.SetToken(name);
        node->FAliasPath.SetToken(path);
        node->FEnforce = enforce;
        node->FAliasNewName.SetToken(newName);
        aNode = node;
    }
    return true;
}

// AlterSystemPassword = SYSTEMPASSWORD TO <character_string_literal>
//                       [ ENCRYPTION [ ENGINE ] <character_string_literal> ]
template <class P> bool TqmSqlGrammar::AlterSystemPassword(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    PTokenRecord password = nullptr, engine = nullptr;
    if (!p.Sequence(
            [&]
            {
                if (!(p.Token(tkSYSTEMPASSWORD) && p.Token(tkTO) && p.Token(tkString))) return false;
                // Has to be taken here: the optional engine clause contains a string too, and
                // after it the current token would be the engine name instead of the password.
                if constexpr (P::Builds) password = p.CurTokenPtr();
                p.Option(
                    [&]
                    {
                        if (!p.Sequence(
                                [&]
                                {
                                    return p.Token(tkENCRYPTION) &&
                                           (p.Option([&] { return p.Token(tkENGINE); }), true) &&
                                           p.Token(tkString);
                                }))
                            return false;
                        // Taken only when the whole clause has matched. Without the clause engine
                        // stays null, and null is what the node receives.
                        if constexpr (P::Builds) engine = p.CurTokenPtr();
                        return true;
                    });
                return true;
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlAlterSystemPassword>(aParent);
        node->FSystemPassword = password;
        node->FEncryptionEngine = engine;
        aNode = node;
    }
    return true;
}

// IfExistsOption = [ IF EXISTS ]
template <class P> bool TqmSqlGrammar::IfExistsOption(P& p, bool& aCheckExists)
{
    // Written on every call, true or false, so a value left by an alternative that failed earlier
    // does not survive. The return value is true in both cases, which lets the production stand in
    // an && chain; the finding is in aCheckExists.
    aCheckExists = p.Option([&] { return p.Sequence([&] { return p.Token(tkIF) && p.Token(tkEXISTS); }); });
    return true;
}

// ---------------------------------------------------------------------------------------------------
// DROP

// DropStatement = DROP ( TABLE IfExistsOption Name [ "." Name ] [ RESTRICT ]
//   | INDEX IfExistsOption Name "." Name [ "." Name ] | DropRoutine | TRIGGER IfExistsOption Name [ "." Name
//   ] | VIEW IfExistsOption Name [ "." Name ] [ RESTRICT ] | ASSEMBLY IfExistsOption Name | ALIAS
//   IfExistsOption Name )
template <class P> bool TqmSqlGrammar::DropStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // The forms share these variables, and the switch below reads them after one form has matched.
    // This works because the forms begin with different keywords, so one that fails on its first
    // word has written nothing.
    bool exists = false;
    PTokenRecord first = nullptr, second = nullptr;
    auto restrict = [&]
    {
        // RESTRICT may end DROP TABLE and DROP VIEW. Only its presence in the text is accepted; no
        // variable records it, so the node is the same with and without the word.
        p.Option([&] { return p.Token(tkRESTRICT); });
        return true;
    };
    // KEYWORD IfExistsOption Name [ "." Name ]
    auto qualified = [&](int32_t aKeyword)
    { return p.Token(aKeyword) && IfExistsOption(p, exists) && QualifiedName(p, first, second); };
    // KEYWORD IfExistsOption Name
    auto single = [&](int32_t aKeyword)
    { return p.Token(aKeyword) && IfExistsOption(p, exists) && Name(p, second); };
    PTokenRecord third = nullptr;
    bool threeNames = false;
    int32_t form = -1;
    if (!p.Sequence(
            [&]
            {
                if (!p.Token(tkDROP)) return false;
                // The position of the matching form selects the case of the switch below: 0 table,
                // 1 index, 2 routine, 3 trigger, 4 view, 5 assembly, 6 alias. A form inserted here
                // would move the later numbers, and the cases would have to follow.
                form = p.Choice(
                    [&] { return p.Sequence([&] { return qualified(tkTABLE)&& restrict(); }); },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                // An index is named through its table, so at least two names are
                                // needed and DROP INDEX i is refused. The role of each name is
                                // open until it is known whether a third one follows.
                                if (!(p.Token(tkINDEX) && IfExistsOption(p, exists) && Name(p, first) &&
                                      p.Token(tkDot) && Name(p, second)))
                                    return false;
                                threeNames = p.Option(
                                    [&]
                                    { return p.Sequence([&] { return p.Token(tkDot) && Name(p, third); }); });
                                return true;
                            });
                    },
                    [&] { return DropRoutine(p, aParent, aNode); },
                    [&] { return p.Sequence([&] { return qualified(tkTRIGGER); }); },
                    [&] { return p.Sequence([&] { return qualified(tkVIEW)&& restrict(); }); },
                    [&] { return p.Sequence([&] { return single(tkASSEMBLY); }); },
                    [&] { return p.Sequence([&] { return single(tkALIAS); }); });
                return form >= 0;
            }))
        return false;
    // Of a qualified name (QualifiedName) the first is the database and the second the object.
    if constexpr (P::Builds)
    {
        // Position 2 has no case of its own: DropRoutine was given aNode and has already filled
        // it, so the switch must leave it alone and falls to default.
        switch (form)
        {
        case 0:
        {
            auto* node = qmNew<TqmSqlDROPTABLE>(aParent);
            node->FCheckExists = exists;
            // The helper for names without a qualifier also writes to second, so the object's own
            // name is there for both kinds of form.
            node->FTableName.SetToken(second);
            node->FDatabaseName.SetToken(first);
            aNode = node;
            break;
        }
        case 1:
        {
            auto* node = qmNew<TqmSqlDROPINDEX>(aParent);
            node->FCheckExists = exists;
            // The names move up by one place when the database is given. DROP INDEX a.b means
            // table a and index b with no database, while a.b.c means database a, table b and
            // index c.
            node->FDatabaseName.SetToken(threeNames ? first : nullptr);
            node->FTableName.SetToken(threeNames ? second : first);
            node->FIndexName.SetToken(threeNames ? third : second);
            aNode = node;
            break;
        }
        case 3:
        {
            auto* node = qmNew<TqmSqlDROPTRIGGER>(aParent);
            node->FCheckExists = exists;
            node->FTriggerName.SetToken(second);
            node->FDatabaseName.SetToken(first);
            aNode = node;
            break;
        }
        case 4:
        {
            auto* node = qmNew<TqmSqlDROPVIEW>(aParent);
            node->FCheckExists = exists;
            node->FViewName.SetToken(second);
            node->FDatabaseName.SetToken(first);
            aNode = node;
            break;
        }
        case 5:
        {
            auto* node = qmNew<TqmsqlDROPASSEMBLY>(aParent);
            node->fCheckExists = exists;
            node->fAssemblyName.SetToken(second);
            aNode = node;
            break;
        }
        case 6:
        {
            auto* node = qmNew<TqmSqlDROPALIAS>(aParent);
            node->fCheckExists = exists;
            node->FAliasName.SetToken(second);
            aNode = node;
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// DropRoutine = ( ROUTINE | PROCEDURE | FUNCTION ) IfExistsOption Name [ "." Name ] [ RESTRICT ] [ NORESTRICT
// ]
template <class P> bool TqmSqlGrammar::DropRoutine(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    int32_t kind = -1;
    bool exists = false, noRestrict = false;
    PTokenRecord database = nullptr, name = nullptr;
    if (!p.Sequence(
            [&]
            {
                // The position is cast to TqmSqlRoutineType below, so the order ROUTINE,
                // PROCEDURE, FUNCTION has to match the enum's values 0, 1 and 2.
                kind = p.Choice([&] { return p.Token(tkROUTINE); }, [&] { return p.Token(tkPROCEDURE); },
                                [&] { return p.Token(tkFUNCTION); });
                if (kind < 0 || !(IfExistsOption(p, exists) && QualifiedName(p, database, name)))
                    return false;
                // Both words are optional and read one after the other. The first leaves no trace,
                // since its effect is the default; the second is the one that is remembered.
                p.Option([&] { return p.Token(tkRESTRICT); });
                noRestrict = p.Option([&] { return p.Token(tkNORESTRICT); });
                return true;
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlDROPROUTINE>(aParent);
        node->FRoutineType = TqmSqlRoutineType(kind);
        node->FCheckExists = exists;
        node->FRoutineName.SetToken(name);
        node->FDatabaseName.SetToken(database);
        // Restricting is the default: DROP FUNCTION f and DROP FUNCTION f RESTRICT both store
        // true, and only NORESTRICT makes it false.
        node->FRestrict = !noRestrict;
        aNode = node;
    }
    return true;
}

// The bodies of these templates stand in a source file, where other source files cannot
// instantiate them, so a production used from outside has to be listed here. The types given are
// those that follow P& in its definition and have to be changed together with it.
QM_SQL_PRODUCTION(CreateStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(AlterStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(DropStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(DefaultValue, TqmSqlNode*, TqmSqlDefaultType&, TqmSqlLiteral*&)

} // namespace qm
