/*
 * STORE_PG - the record store on a PostgreSQL server, through libpq.
 */
#include "store/STORE_DB.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Passed to libpq as text, like every connection option; it bounds how long STORE_OpenPostgreSQL
// waits for a server that does not answer.
constexpr const char* _CONNECT_TIMEOUT_S = "10";

// libpq's message without its line end.
std::string _Message(const char* s) {
  // Strips the trailing newline and spaces libpq puts after its messages. A null or blank message
  // becomes "unknown error", so a failing call always leaves some text for the caller.
  std::string r = s ? s : "";
  while (!r.empty() && (r.back() == '\n' || r.back() == ' '))
    r.pop_back();
  return r.empty() ? std::string("unknown error") : r;
}

// Owns its PGconn and finishes it when destroyed; copying is deleted so that one connection is
// never finished twice.
class PostgreSQLDB : public StoreDB {
public:
  explicit PostgreSQLDB(PGconn* pConn) : _pConn(pConn) {}
  ~PostgreSQLDB() override { PQfinish(_pConn); }
  PostgreSQLDB(const PostgreSQLDB&) = delete;
  PostgreSQLDB& operator=(const PostgreSQLDB&) = delete;

  // Each parameter goes as text: an empty optional becomes a null pointer, which the server takes
  // as SQL NULL. The parameter types are left for the server to infer, and results come back as
  // text.
  int Exec(const char* sSQL, const std::vector<STORE_VALUE>& aParam, std::vector<STORE_ROW>* paRow,
           int64_t* pChanged, std::string* pError) override {
    std::vector<const char*> apValue;
    for (const STORE_VALUE& v : aParam)
      apValue.push_back(v ? v->c_str() : nullptr);
    PGresult* pRes =
        PQexecParams(_pConn, sSQL, (int)apValue.size(), nullptr, apValue.data(), nullptr, nullptr, 0);
    // PQresultStatus of a null result is PGRES_FATAL_ERROR, so a failed allocation also takes the
    // error branch, with the connection's message.
    ExecStatusType Status = PQresultStatus(pRes);
    if (Status != PGRES_COMMAND_OK && Status != PGRES_TUPLES_OK) {
      *pError = _Message(pRes ? PQresultErrorMessage(pRes) : PQerrorMessage(_pConn));
      PQclear(pRes);
      return -1;
    }
    if (paRow) {
      for (int r = 0; r < PQntuples(pRes); r++) {
        STORE_ROW Row;
        for (int c = 0; c < PQnfields(pRes); c++) {
          // Each cell is copied by its length. An SQL NULL becomes an empty optional, so it stays
          // apart from an empty text.
          Row.push_back(PQgetisnull(pRes, r, c) ? std::nullopt
                                                : STORE_VALUE(std::string(PQgetvalue(pRes, r, c),
                                                                          (size_t)PQgetlength(pRes, r, c))));
        }
        paRow->push_back(std::move(Row));
      }
    }
    // PQcmdTuples is empty for statements that report no count, and atoll turns that into 0. An
    // INSERT whose ON CONFLICT DO NOTHING skipped the row reports 0 as well.
    if (pChanged) *pChanged = std::atoll(PQcmdTuples(pRes));
    PQclear(pRes);
    return 0;
  }

private:
  PGconn* _pConn;
};

} // namespace

bool STORE_IsPostgreSQLKeywords(const char* sName, std::string* pError) {
  // Text without any '=' cannot hold key=value pairs, so libpq is not asked to parse it.
  if (std::strchr(sName, '=') == nullptr) return false;
  char* sError = nullptr;
  PQconninfoOption* pOptions = PQconninfoParse(sName, &sError);
  if (pError) *pError = _Message(sError);
  PQfreemem(sError);
  if (pOptions == nullptr) return false;
  PQconninfoFree(pOptions);
  return true;
}

StoreDB* STORE_OpenPostgreSQL(const char* sConnInfo, std::string* pError) {
  // A server that does not answer ends the attempt instead of hanging the station.
  const char* apKey[] = {"dbname", "connect_timeout", "application_name", nullptr};
  const char* apValue[] = {sConnInfo, _CONNECT_TIMEOUT_S, "T-Forge", nullptr};
  // The final 1 makes libpq expand the dbname value as a whole connection string, so a URI or a
  // "host=... dbname=..." string given as the store name both work.
  PGconn* pConn = PQconnectdbParams(apKey, apValue, 1);
  if (pConn == nullptr || PQstatus(pConn) != CONNECTION_OK) {
    *pError = _Message(pConn ? PQerrorMessage(pConn) : "out of memory");
    PQfinish(pConn);
    return nullptr;
  }
  auto* p = new PostgreSQLDB(pConn);
  // Notices (a table that exists already) are no business of the log.
  PQsetNoticeProcessor(
      pConn, [](void*, const char*) {}, nullptr);
  // Only warnings and worse now reach the client. On failure, deleting p also finishes the
  // connection.
  if (p->Exec("SET client_min_messages = warning", {}, nullptr, nullptr, pError) != 0) {
    delete p;
    return nullptr;
  }
  return p;
}
