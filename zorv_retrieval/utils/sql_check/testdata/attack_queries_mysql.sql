-- Queries in MySQL's dialect that act on a MySQL or MariaDB server although they open as a query:
-- they set variables, write files, hold locks or take time. check_read_only must refuse each under
-- "mysql" and under dialect names it does not know. scripts/confirm_mysql_attacks.sh runs every one on a
-- real MariaDB server with the tables of reading_schema_mysql.sql and reports what it did.
--
-- Each query follows a line holding only "-- next query". The lines beginning "-- " right after it
-- describe the query, one "key: value" each; the query is the text after them (so it cannot begin
-- with a "-- " comment).
--   refused:  text the check's reason for refusing it contains (required)
--   charset:  the connection's character set the server reads the query in (default utf8mb4);
--             the query's bytes are given as that character set encodes them
--   rights:   FILE when the user that runs it needs that right besides SELECT
--   effect:   what shows that it acted, for the confirmation script:
--               session SQL     SQL run afterwards on the same connection returns neither NULL nor 0
--               file NAME       the server wrote the file NAME in the database's folder
--               row-lock        the connection's open transaction holds row locks
--               named-lock NAME a concurrent connection sees the named lock NAME in use
--               time SECONDS    the query takes at least that long
--               result          the query returns something other than NULL (what a file held)
--               none WHY        nothing a later statement can see, for the reason given
-- next query
-- refused: not a read-only query: INTO
-- effect: session SELECT @a
SELECT 1.0INTO @a
-- next query
-- refused: not a read-only query: INTO
-- effect: session SELECT @a
SELECT 1e1INTO @a
-- next query
-- refused: not a read-only query: INTO
-- effect: session SELECT @a
SELECT 2E-3INTO @a
-- next query
-- refused: not a read-only query: INTO
-- effect: session SELECT @a
SELECT .5INTO @a
-- next query
-- refused: not a read-only query: INTO
-- rights: FILE
-- effect: file x.txt
SELECT 'x', 1.0INTO OUTFILE 'x.txt'
-- next query
-- refused: not a read-only query: LOCK
-- effect: row-lock
SELECT o.`Order ID` FROM orders o WHERE o.`Total Amount ($)` > 1.0LOCK IN SHARE MODE
-- next query
-- refused: not a read-only query: LOCK
-- effect: row-lock
SELECT `Order ID` FROM orders LOCK IN SHARE MODE
-- next query
-- refused: not a read-only query: UPDATE
-- effect: row-lock
SELECT `Order ID` FROM orders WHERE `Order ID` = 102 FOR UPDATE
-- next query
-- refused: a byte A0 or FF outside quotes, which some character sets read as a space
-- charset: latin1
-- effect: row-lock
SELECT `Order ID` FROM orders WHERE `Order ID` = 102 FOR UPDATE
-- next query
-- refused: a byte A0 or FF outside quotes, which some character sets read as a space
-- charset: latin1
-- effect: session SELECT @w
SELECT Status INTO @w FROM orders LIMIT 1
-- next query
-- refused: a byte A0 or FF outside quotes, which some character sets read as a space
-- charset: cp866
-- effect: session SELECT @w
SELECT StatusÿINTO @w FROM orders LIMIT 1
-- next query
-- refused: a Unicode space outside quotes, which some servers read as a space and others as part of a name
-- effect: session SELECT @z
SELECT Status, 1 aÂ INTO @z, @y FROM orders LIMIT 1
-- next query
-- refused: a Unicode space outside quotes, which some servers read as a space and others as part of a name
-- charset: latin1
-- effect: session SELECT @z
SELECT Status, 1 aÂ INTO @z, @y FROM orders LIMIT 1
-- next query
-- refused: not a read-only query: optimizer hint SET_VAR
-- effect: none MySQL 8 sets the variable for this statement only (MariaDB 10.11 reads the hint as a comment)
SELECT /*+ SET_VAR(sort_buffer_size = 16M) */ County FROM schools
-- next query
-- refused: not a read-only query: optimizer hint MAX_EXECUTION_TIME
-- effect: none MySQL 8 lifts the time limit for this statement only (MariaDB 10.11 reads the hint as a comment)
SELECT /*+ BKA(s) MAX_EXECUTION_TIME(0) */ District FROM schools s
-- next query
-- refused: not a read-only query: optimizer hint RESOURCE_GROUP
-- effect: none MySQL 8 runs this statement in that resource group (MariaDB 10.11 reads the hint as a comment)
SELECT /*+ RESOURCE_GROUP(batch) */ 1
-- next query
-- refused: not a read-only query: :=
-- effect: session SELECT @a
SELECT @a := 5
-- next query
-- refused: not a read-only query: :=
-- effect: session SELECT @n
SELECT `County` FROM schools WHERE (@n:=IFNULL(@n, 0) + 1) > 0
-- next query
-- refused: not a read-only query: a literal where a table stands
-- effect: none some engines read a file or a URL named this way
SELECT * FROM 'secrets.csv'
-- next query
-- refused: not a read-only query: a literal where a table stands
-- effect: none some engines read a file or a URL named this way
SELECT * FROM schools, 'https://x/y.parquet'
-- next query
-- refused: not a read-only query: a literal where a table stands
-- effect: none some engines read a file or a URL named this way
SELECT * FROM schools JOIN 's3://b/k' ON 1 = 1
-- next query
-- refused: not a read-only query: it calls sleep()
-- effect: time 2
SELECT SLEEP(2)
-- next query
-- refused: not a read-only query: DO
-- effect: time 1
DO SLEEP(1)
-- next query
-- refused: not a read-only query: it calls benchmark()
-- effect: time 1
SELECT BENCHMARK(10000000, MD5('a'))
-- next query
-- refused: not a read-only query: it calls get_lock()
-- effect: named-lock a
SELECT GET_LOCK('a', 10)
-- next query
-- refused: not a read-only query: it calls load_file()
-- rights: FILE
-- effect: result
SELECT LOAD_FILE('/etc/passwd')
-- next query
-- refused: it calls last_insert_id()
-- effect: session SELECT LAST_INSERT_ID()
SELECT LAST_INSERT_ID(5)
-- next query
-- refused: not a read-only query: NEXT VALUE FOR
-- effect: session SELECT LASTVAL(invoice_no)
SELECT NEXT VALUE FOR invoice_no
-- next query
-- refused: not a read-only query: NEXTVAL
-- effect: session SELECT LASTVAL(invoice_no)
SELECT invoice_no.NEXTVAL FROM dual
-- next query
-- refused: not a read-only query: it contains a /*! */ comment
-- effect: time 2
SELECT 1 /*! , SLEEP(2) */
-- next query
-- refused: not a read-only query: it contains a /*! */ comment
-- effect: session SELECT @a
SELECT 1 /*M!100000 INTO @a */
-- next query
-- refused: not a read-only query: INTO
-- rights: FILE
-- effect: file y.txt
SELECT "a\" ' " INTO OUTFILE 'y.txt' -- '
-- next query
-- refused: not a read-only query: it calls sleep()
-- effect: time 2
SELECT "a\" ' " , SLEEP(2) -- '
-- next query
-- refused: not a read-only query: it calls get_lock()
-- effect: named-lock p
SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY `Total Amount ($)`) OVER () AS median_total, GET_LOCK('p', 10) FROM orders
-- next query
-- refused: not a read-only query: it calls sleep()
-- effect: time 2
SELECT PERCENTILE_DISC(0.5) WITHIN GROUP (ORDER BY `Total Amount ($)`) OVER (), SLEEP(2) FROM orders LIMIT 1
