"""ztcondb.connect against the double: how its arguments become the connection text."""
import os
import sys

import pytest

# Appended: the unit build's _pyztdb (linked with the double) stays first on the path.
sys.path.append(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

import ztcondb  # noqa: E402

EMPTY = "DB=; USER=; PWD=; PORT=0; CHAR_SET=UTF8"
URI = "postgresql://u:p%3B@db1:5433,db2/app?target_session_attrs=read-write"


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "IP=; " + EMPTY),
    (("db1",), {}, "IP=db1; " + EMPTY),
    (("db1", 5433, "app", "alice", "pw"), {},
     "IP=db1; DB=app; USER=alice; PWD=pw; PORT=5433; CHAR_SET=UTF8"),
    ((URI,), {}, "IP=; %s; DSN=%s" % (EMPTY, URI.replace("%", "%25"))),
    (("host=db1 dbname='a b'",), {"dbname": "app", "port": "5433"},
     "IP=; DB=app; USER=; PWD=; PORT=5433; CHAR_SET=UTF8; DSN=host=db1 dbname='a b'"),
    ((), {"host": ["a", "b"], "port": [5432, 5433], "target_session_attrs": "read-write"},
     "IPS=a,b; DB=; USER=; PWD=; PORT=5432; CHAR_SET=UTF8; PORTS=5432,5433; "
     "TARGET_SESSION_ATTRS=read-write"),
    ((), {"host": "a,b", "port": "5432, 5433"},
     "IPS=a,b; DB=; USER=; PWD=; PORT=5432; CHAR_SET=UTF8; PORTS=5432,5433"),
    ((), {"database": "d", "dbname": "d", "sslmode": "verify-full", "connect_timeout": 3,
          "application_name": "app;1", "options": "-c search_path=a"},
     "IP=; DB=d; USER=; PWD=; PORT=0; CHAR_SET=UTF8; SSLMODE=verify-full; "
     "CONNECT_TIMEOUT=3; APPLICATION_NAME=app%3B1; OPTIONS=-c search_path=a"),
    ((), {"sslmode": "1", "connect_timeout": "0"},
     "IP=; %s; SSLMODE=require; CONNECT_TIMEOUT=0" % EMPTY),
    # The ends of the port range, alone and in lists.
    ((), {"port": 65535}, "IP=; DB=; USER=; PWD=; PORT=65535; CHAR_SET=UTF8"),
    ((), {"port": "1"}, "IP=; DB=; USER=; PWD=; PORT=1; CHAR_SET=UTF8"),
    ((), {"connect_timeout": 999999999},
     "IP=; %s; CONNECT_TIMEOUT=999999999" % EMPTY),
    ((), {"host": "a,b", "port": [1, 65535]},
     "IPS=a,b; DB=; USER=; PWD=; PORT=1; CHAR_SET=UTF8; PORTS=1,65535"),
])
def test_connect_arguments_become_the_text(zd, args, kwargs, text):
    conn = ztcondb.connect(*args, **kwargs)
    (call,) = [c for c in zd.calls() if c.name.startswith("ZTC_OpenConn")]
    assert call.args["text"] == text
    # PEP 249: transactions are on after connect.
    assert zd.calls_of("ZTC_Execute_no_query")[-1].args["sql"] == "set auto commit off"
    conn.close()


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("db1",), {"host": "db2"}, TypeError, "host"),
    ((), {"database": "a", "dbname": "b"}, TypeError, "dbname"),
    ((), {"port": 0}, ztcondb.ProgrammingError, "Connection parameter error: port 0"),
    ((), {"port": "54x"}, ztcondb.ProgrammingError, "Connection parameter error: port"),
    ((), {"port": [5432, 70000]}, ztcondb.ProgrammingError, "Connection parameter error"),
    ((), {"port": 65536}, ztcondb.ProgrammingError, "port 65536 is not in 1..65535"),
    ((), {"port": "65536"}, ztcondb.ProgrammingError, "port 65536 is not in 1..65535"),
    ((), {"port": -1}, ztcondb.ProgrammingError, "port -1 is not in 1..65535"),
    ((), {"host": "a,b", "port": [65535, 65536]}, ztcondb.ProgrammingError, "port 65536"),
    ((), {"port": True}, TypeError, "port"),
    ((), {"connect_timeout": -1}, ztcondb.ProgrammingError, "connect_timeout"),
    ((), {"connect_timeout": 1234567890}, ztcondb.ProgrammingError, "connect_timeout"),
    ((), {"user": 5}, TypeError, "user"),
    ((b"db1",), {}, TypeError, "dsn"),
    ((), {"sslmode": "sometimes"}, ztcondb.ProgrammingError, "Connection parameter error"),
    ((), {"user": "u; PWD="}, ztcondb.ProgrammingError, "Connection parameter error"),
])
def test_connect_refusals_before_the_library(zd, args, kwargs, error, message):
    with pytest.raises(error) as err:
        ztcondb.connect(*args, **kwargs)
    assert message in str(err.value)
    assert [n for n in zd.names() if n.startswith("ZTC_OpenConn")] == []


@pytest.mark.parametrize("kwargs, runs, refused", [
    ({}, [], None),
    ({"prepare_threshold": 2}, [], None),
    ({"prepare_threshold": None}, [-1], None),
    ({"prepare_threshold": 0}, [0], None),
    ({"prepare_threshold": 7}, [7], None),
    ({"prepare_threshold": -1}, [], ValueError),
    ({"prepare_threshold": "5"}, [], TypeError),
])
def test_prepare_threshold_argument(zd, kwargs, runs, refused):
    if refused:
        with pytest.raises(refused):
            ztcondb.connect("h", **kwargs)
        assert zd.open_sessions() == 0   # the session opened is not left behind
        return
    conn = ztcondb.connect("h", **kwargs)
    assert [c.args["runs"] for c in zd.calls_of("ZTC_SetPrepareThreshold")] == runs
    assert conn.prepare_threshold == kwargs.get("prepare_threshold", 2)
    if conn.prepare_threshold is None:
        with pytest.raises(ztcondb.NotSupportedError):
            conn.cursor("c", withhold=True)
        conn.cursor("c").close()
    conn.close()
