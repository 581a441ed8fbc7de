-- Reading queries in Oracle's dialect, as text-to-SQL models answer questions about the tables of
-- reading_schema_oracle.sql. Each query follows a line holding only "-- next query".
-- next query
SELECT "School Name", "Enrollment (K-12)" FROM schools ORDER BY "Enrollment (K-12)" DESC FETCH FIRST 5 ROWS ONLY;
-- next query
SELECT COUNT(*) FROM schools WHERE "County" = 'Alameda'
-- next query
SELECT "County", AVG("Enrollment (K-12)") AS avg_enrollment
FROM schools
GROUP BY "County"
ORDER BY avg_enrollment DESC;
-- next query
SELECT "School Name", "Free Meal Count (K-12)" / NULLIF("Enrollment (K-12)", 0) AS "Eligible Free Rate (K-12)"
FROM schools
WHERE "Enrollment (K-12)" > 0
ORDER BY "Eligible Free Rate (K-12)" DESC
FETCH FIRST 3 ROWS ONLY;
-- next query
SELECT s."School Name", t."Avg Score (Math)"
FROM schools s
JOIN "SAT Scores" t ON t."School ID" = s."School ID"
WHERE t."Test Year" = 2022
ORDER BY t."Avg Score (Math)" DESC
FETCH FIRST 1 ROW ONLY;
-- next query
-- Schools whose average SAT total is above 1600
SELECT s."School Name",
       t."Avg Score (Math)" + t."Avg Score (Reading)" + t."Avg Score (Writing)" AS total_score
FROM "SAT Scores" t
INNER JOIN schools s ON s."School ID" = t."School ID"
WHERE t."Avg Score (Math)" + t."Avg Score (Reading)" + t."Avg Score (Writing)" > 1600;
-- next query
SELECT "District", SUM("Enrollment (K-12)") AS total_enrollment FROM schools GROUP BY "District" HAVING SUM("Enrollment (K-12)") > 1000;
-- next query
SELECT "School Name", EXTRACT(YEAR FROM "Open Date") AS open_year FROM schools WHERE "Open Date" < DATE '2000-01-01';
-- next query
SELECT "School Name", TRUNC(MONTHS_BETWEEN(SYSDATE, "Open Date") / 12) AS years_open FROM schools ORDER BY years_open DESC;
-- next query
SELECT CASE WHEN "Charter School (Y/N)" = 'Y' THEN 'Charter' ELSE 'Traditional' END AS school_type,
       COUNT(*) AS schools,
       ROUND(AVG("Enrollment (K-12)"), 1) AS avg_enrollment
FROM schools
GROUP BY CASE WHEN "Charter School (Y/N)" = 'Y' THEN 'Charter' ELSE 'Traditional' END;
-- next query
SELECT "County",
       SUM(CASE WHEN "Charter School (Y/N)" = 'Y' THEN 1 ELSE 0 END) AS charter_schools,
       COUNT(DECODE("Charter School (Y/N)", 'N', 1)) AS other_schools
FROM schools
GROUP BY "County";
-- next query
SELECT "School Name", "County", "Enrollment (K-12)",
       RANK() OVER (PARTITION BY "County" ORDER BY "Enrollment (K-12)" DESC) AS county_rank
FROM schools;
-- next query
WITH ranked AS (
  SELECT "School Name", "County", "Enrollment (K-12)",
         ROW_NUMBER() OVER (PARTITION BY "County" ORDER BY "Enrollment (K-12)" DESC) AS rn
  FROM schools
)
SELECT "County", "School Name", "Enrollment (K-12)" FROM ranked WHERE rn = 1;
-- next query
SELECT "School Name" FROM schools WHERE "School ID" NOT IN (SELECT "School ID" FROM "SAT Scores");
-- next query
SELECT s."School Name"
FROM schools s
WHERE EXISTS (SELECT 1 FROM "SAT Scores" t WHERE t."School ID" = s."School ID" AND t."Num Test Takers" > 300);
-- next query
SELECT "Test Year", ROUND(AVG("Avg Score (Math)"), 2) AS avg_math, ROUND(AVG("Avg Score (Reading)"), 2) AS avg_reading
FROM "SAT Scores"
GROUP BY "Test Year"
ORDER BY "Test Year";
-- next query
SELECT "School Name" FROM schools WHERE UPPER("School Name") LIKE '%HIGH%' OR UPPER("School Name") LIKE '%PREP%';
-- next query
SELECT "County", LISTAGG("School Name", ', ') WITHIN GROUP (ORDER BY "School Name") AS schools
FROM schools
GROUP BY "County";
-- next query
SELECT "Department",
       LISTAGG("Full Name", ', ' ON OVERFLOW TRUNCATE '...' WITH COUNT) WITHIN GROUP (ORDER BY "Full Name") AS people
FROM employees
GROUP BY "Department";
-- next query
SELECT "First Name" || ' ' || "Last Name" AS "Customer Name", "Email Address"
FROM customers
WHERE "Email Address" IS NOT NULL
ORDER BY "Last Name";
-- next query
SELECT CONCAT(CONCAT("First Name", ' '), "Last Name") AS full_name, "Country" FROM customers WHERE "Segment" = 'Consumer';
-- next query
SELECT "Country", COUNT(*) AS customers FROM customers GROUP BY "Country" ORDER BY customers DESC, "Country";
-- next query
SELECT TO_CHAR("Signup Date", 'YYYY-MM') AS signup_month, COUNT(*) AS signups
FROM customers
GROUP BY TO_CHAR("Signup Date", 'YYYY-MM')
ORDER BY signup_month;
-- next query
SELECT "Customer ID", JSON_VALUE("Profile (JSON)", '$.tier') AS tier, JSON_VALUE("Profile (JSON)", '$.age' RETURNING NUMBER) AS age
FROM customers
WHERE "Profile (JSON)" IS NOT NULL;
-- next query
SELECT JSON_VALUE("Profile (JSON)", '$.tier') AS tier, COUNT(*) AS customers
FROM customers
GROUP BY JSON_VALUE("Profile (JSON)", '$.tier')
ORDER BY customers DESC;
-- next query
SELECT c."First Name", jt.tag
FROM customers c,
     JSON_TABLE(c."Profile (JSON)", '$.tags[*]' COLUMNS (tag VARCHAR2(20) PATH '$')) jt;
-- next query
SELECT "Customer ID" FROM customers WHERE JSON_EXISTS("Profile (JSON)", '$.tags');
-- next query
SELECT SUBSTR("Email Address", INSTR("Email Address", '@') + 1) AS email_domain, COUNT(*) AS customers
FROM customers
WHERE "Email Address" LIKE '%@%'
GROUP BY SUBSTR("Email Address", INSTR("Email Address", '@') + 1);
-- next query
SELECT "Customer ID", LENGTH("First Name") AS name_length, INITCAP(LOWER("Last Name")) AS last_name FROM customers;
-- next query
SELECT "Customer ID", NVL("Email Address", 'no email on file') AS contact, NVL2("Email Address", 'yes', 'no') AS has_email FROM customers;
-- next query
SELECT "Product Name", "Unit Price ($)" FROM products WHERE "Unit Price ($)" BETWEEN 10 AND 200 ORDER BY "Unit Price ($)" DESC;
-- next query
SELECT "Category", MIN("Unit Price ($)") AS cheapest, MAX("Unit Price ($)") AS dearest, COUNT(*) AS n FROM products GROUP BY "Category";
-- next query
SELECT "Set Code", "Product Name" FROM products WHERE "Set Code" LIKE 'ELE-%' ORDER BY "Set Code";
-- next query
SELECT "Product Name", "Unit Price ($)",
       "Unit Price ($)" - AVG("Unit Price ($)") OVER (PARTITION BY "Category") AS diff_from_category_avg
FROM products;
-- next query
SELECT "Product Name", REGEXP_REPLACE("Product Name", '\s*\(.*\)', '') AS base_name FROM products;
-- next query
SELECT "Product Name" FROM products WHERE REGEXP_LIKE("Product Name", 'chair|lamp', 'i');
-- next query
SELECT * FROM products ORDER BY "Launch Date" DESC NULLS LAST FETCH FIRST 2 ROWS ONLY;
-- next query
SELECT "Order ID", CAST("Order Date" AS DATE) AS order_day, "Total Amount ($)" FROM orders WHERE "Status" <> 'Cancelled';
-- next query
SELECT "Status", COUNT(*) AS orders, SUM("Total Amount ($)") AS revenue FROM orders GROUP BY "Status" ORDER BY revenue DESC NULLS LAST;
-- next query
SELECT "Order ID", "Ship Date" - "Order Date" AS time_to_ship
FROM orders
WHERE "Ship Date" IS NOT NULL
ORDER BY time_to_ship DESC;
-- next query
SELECT AVG(CAST("Ship Date" AS DATE) - CAST("Order Date" AS DATE)) AS avg_days_to_ship FROM orders WHERE "Ship Date" IS NOT NULL;
-- next query
SELECT TO_CHAR("Order Date", 'YYYY-MM') AS month, SUM("Total Amount ($)") AS revenue
FROM orders
GROUP BY TO_CHAR("Order Date", 'YYYY-MM')
ORDER BY month;
-- next query
SELECT "Order ID", "Order Date" FROM orders WHERE "Order Date" >= SYSTIMESTAMP - INTERVAL '30' DAY;
-- next query
SELECT "Order ID" FROM orders WHERE "Order Date" BETWEEN TIMESTAMP '2023-01-01 00:00:00' AND TIMESTAMP '2023-06-30 23:59:59';
-- next query
SELECT "Order ID", "Order Date" + INTERVAL '14' DAY AS return_deadline FROM orders WHERE "Status" = 'Delivered';
-- next query
SELECT TO_CHAR("Order Date", 'DY') AS weekday, COUNT(*) AS orders FROM orders GROUP BY TO_CHAR("Order Date", 'DY');
-- next query
SELECT c."First Name", c."Last Name", COUNT(o."Order ID") AS order_count, NVL(SUM(o."Total Amount ($)"), 0) AS lifetime_value
FROM customers c
LEFT JOIN orders o ON o."Customer ID" = c."Customer ID"
GROUP BY c."Customer ID", c."First Name", c."Last Name"
ORDER BY lifetime_value DESC;
-- next query
SELECT c."Country", SUM(o."Total Amount ($)") AS revenue
FROM orders o
JOIN customers c ON c."Customer ID" = o."Customer ID"
WHERE o."Status" IN ('Delivered', 'Shipped')
GROUP BY c."Country";
-- next query
SELECT c."First Name", o."Order ID"
FROM customers c, orders o
WHERE o."Customer ID"(+) = c."Customer ID";
-- next query
SELECT p."Product Name", SUM(oi."Quantity") AS units_sold,
       SUM(oi."Quantity" * oi."Unit Price ($)" * (1 - oi."Discount (%)")) AS net_revenue
FROM "Order Items" oi
JOIN products p ON p."Product ID" = oi."Product ID"
GROUP BY p."Product Name"
ORDER BY net_revenue DESC;
-- next query
SELECT o."Order ID", LISTAGG(p."Product Name", '; ') WITHIN GROUP (ORDER BY p."Product Name") AS items
FROM orders o
JOIN "Order Items" oi ON oi."Order ID" = o."Order ID"
JOIN products p ON p."Product ID" = oi."Product ID"
GROUP BY o."Order ID";
-- next query
WITH monthly AS (
  SELECT TRUNC(CAST("Order Date" AS DATE), 'MM') AS month, SUM("Total Amount ($)") AS revenue
  FROM orders
  GROUP BY TRUNC(CAST("Order Date" AS DATE), 'MM')
)
SELECT month, revenue,
       revenue - LAG(revenue) OVER (ORDER BY month) AS change_from_previous,
       SUM(revenue) OVER (ORDER BY month ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS running_total
FROM monthly
ORDER BY month;
-- next query
SELECT "Order ID", "Total Amount ($)",
       AVG("Total Amount ($)") OVER (ORDER BY "Order Date" ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS moving_avg_3
FROM orders;
-- next query
SELECT "Customer ID", "Order ID", "Order Date",
       LEAD("Order Date") OVER (PARTITION BY "Customer ID" ORDER BY "Order Date") AS next_order_date
FROM orders;
-- next query
SELECT "Order ID", "Total Amount ($)", NTILE(4) OVER (ORDER BY "Total Amount ($)") AS quartile FROM orders;
-- next query
SELECT "Order ID", "Total Amount ($)",
       PERCENT_RANK() OVER (ORDER BY "Total Amount ($)") AS pct_rank,
       CUME_DIST() OVER (ORDER BY "Total Amount ($)") AS cume_dist,
       RATIO_TO_REPORT("Total Amount ($)") OVER () AS share
FROM orders;
-- next query
SELECT MEDIAN("Total Amount ($)") AS median_order_value,
       PERCENTILE_CONT(0.9) WITHIN GROUP (ORDER BY "Total Amount ($)") AS p90
FROM orders;
-- next query
SELECT "Ship Region", STATS_MODE("Status") AS most_common_status FROM orders GROUP BY "Ship Region";
-- next query
SELECT "Ship Region", "Status", SUM("Total Amount ($)") AS revenue
FROM orders
GROUP BY ROLLUP ("Ship Region", "Status")
ORDER BY "Ship Region", "Status";
-- next query
SELECT "Ship Region", EXTRACT(YEAR FROM "Order Date") AS yr, COUNT(*) AS n
FROM orders
GROUP BY CUBE ("Ship Region", EXTRACT(YEAR FROM "Order Date"));
-- next query
SELECT "Ship Region", "Status", COUNT(*) AS n, GROUPING("Ship Region") AS region_total
FROM orders
GROUP BY GROUPING SETS (("Ship Region"), ("Status"), ());
-- next query
SELECT
  SUM(CASE WHEN "Status" = 'Delivered' THEN 1 ELSE 0 END) AS delivered,
  SUM(CASE WHEN "Status" = 'Shipped' THEN 1 ELSE 0 END) AS shipped,
  SUM(CASE WHEN "Status" = 'Open' THEN 1 ELSE 0 END) AS open_orders,
  SUM(CASE WHEN "Status" = 'Cancelled' THEN 1 ELSE 0 END) AS cancelled
FROM orders;
-- next query
SELECT ROUND(100 * SUM(DECODE("Status", 'Cancelled', 1, 0)) / COUNT(*), 2) AS "Cancellation Rate (%)" FROM orders;
-- next query
SELECT *
FROM (
  SELECT "Ship Region", "Status", "Total Amount ($)" FROM orders
)
PIVOT (
  SUM("Total Amount ($)") FOR "Status" IN ('Open' AS open_amount, 'Shipped' AS shipped_amount, 'Delivered' AS delivered_amount)
);
-- next query
SELECT * FROM (SELECT "Region", SUBSTR("Quarter", -2) AS q, "Target (USD)" FROM "Sales Targets")
PIVOT (MAX("Target (USD)") FOR q IN ('Q1' AS q1, 'Q2' AS q2, 'Q3' AS q3, 'Q4' AS q4))
ORDER BY "Region";
-- next query
SELECT "Region", field, value
FROM (SELECT "Region", "Quarter", TO_CHAR("Target (USD)") AS target FROM "Sales Targets")
UNPIVOT (value FOR field IN ("Quarter" AS 'quarter', target AS 'target'));
-- next query
SELECT t."Region", t."Quarter", t."Target (USD)", NVL(SUM(o."Total Amount ($)"), 0) AS actual,
       CASE WHEN NVL(SUM(o."Total Amount ($)"), 0) >= t."Target (USD)" THEN 'met' ELSE 'missed' END AS result
FROM "Sales Targets" t
LEFT JOIN orders o
  ON o."Ship Region" = t."Region"
 AND TO_CHAR(o."Order Date", 'YYYY') || '-Q' || TO_CHAR(o."Order Date", 'Q') = t."Quarter"
GROUP BY t."Region", t."Quarter", t."Target (USD)";
-- next query
WITH chain ("Employee ID", "Full Name", "Manager ID", depth) AS (
  SELECT "Employee ID", "Full Name", "Manager ID", 1
  FROM employees
  WHERE "Manager ID" IS NULL
  UNION ALL
  SELECT e."Employee ID", e."Full Name", e."Manager ID", c.depth + 1
  FROM employees e
  JOIN chain c ON e."Manager ID" = c."Employee ID"
)
SELECT * FROM chain ORDER BY depth, "Full Name";
-- next query
SELECT "Full Name", LEVEL AS depth
FROM employees
START WITH "Manager ID" IS NULL
CONNECT BY PRIOR "Employee ID" = "Manager ID";
-- next query
SELECT LPAD(' ', 2 * (LEVEL - 1)) || "Full Name" AS org_chart, SYS_CONNECT_BY_PATH("Full Name", '/') AS path
FROM employees
START WITH "Manager ID" IS NULL
CONNECT BY NOCYCLE PRIOR "Employee ID" = "Manager ID"
ORDER SIBLINGS BY "Full Name";
-- next query
SELECT DATE '2023-01-01' + LEVEL - 1 AS day FROM dual CONNECT BY LEVEL <= 10;
-- next query
SELECT e."Full Name" AS employee, m."Full Name" AS manager
FROM employees e
LEFT JOIN employees m ON m."Employee ID" = e."Manager ID";
-- next query
SELECT "Department", ROUND(AVG("Salary (USD)"), 2) AS avg_salary, MAX("Salary (USD)") AS top_salary
FROM employees
GROUP BY "Department"
ORDER BY avg_salary DESC;
-- next query
SELECT "Full Name", "Salary (USD)" FROM employees WHERE "Salary (USD)" > (SELECT AVG("Salary (USD)") FROM employees);
-- next query
SELECT "Full Name", "Department", "Salary (USD)",
       DENSE_RANK() OVER (PARTITION BY "Department" ORDER BY "Salary (USD)" DESC) AS salary_rank
FROM employees;
-- next query
SELECT "Department", MAX("Full Name") KEEP (DENSE_RANK FIRST ORDER BY "Salary (USD)" DESC) AS highest_paid FROM employees GROUP BY "Department";
-- next query
SELECT "Full Name", "Hire Date", TRUNC(MONTHS_BETWEEN(SYSDATE, "Hire Date") / 12) AS years_of_service
FROM employees
WHERE "Hire Date" <= ADD_MONTHS(TRUNC(SYSDATE), -60);
-- next query
SELECT EXTRACT(YEAR FROM "Hire Date") AS hire_year, COUNT(*) AS hires FROM employees GROUP BY EXTRACT(YEAR FROM "Hire Date") ORDER BY hire_year;
-- next query
SELECT "Full Name", "Salary (USD)", "Salary (USD)" / SUM("Salary (USD)") OVER () * 100 AS pct_of_payroll FROM employees;
-- next query
SELECT "Department", "Full Name",
       FIRST_VALUE("Full Name") OVER (PARTITION BY "Department" ORDER BY "Salary (USD)" DESC) AS highest_paid,
       LAST_VALUE("Full Name") OVER (PARTITION BY "Department" ORDER BY "Salary (USD)" DESC
                                     ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS lowest_paid
FROM employees;
-- next query
SELECT "Full Name", SUBSTR("Full Name", 1, INSTR("Full Name", ' ') - 1) AS first_name FROM employees;
-- next query
SELECT "Full Name", REGEXP_SUBSTR("Full Name", '\S+$') AS last_name, REGEXP_COUNT("Full Name", ' ') + 1 AS words FROM employees;
-- next query
SELECT "Job Title", COUNT(*) AS n FROM employees GROUP BY "Job Title" HAVING COUNT(*) > 1;
-- next query
SELECT "Customer ID" FROM orders WHERE "Status" = 'Delivered'
INTERSECT
SELECT "Customer ID" FROM orders WHERE "Status" = 'Cancelled';
-- next query
SELECT "Customer ID" FROM customers
MINUS
SELECT "Customer ID" FROM orders;
-- next query
SELECT 'school' AS kind, "School Name" AS name FROM schools
UNION ALL
SELECT 'product', "Product Name" FROM products
ORDER BY kind, name;
-- next query
SELECT * FROM (
  SELECT p."Category", p."Product Name", SUM(oi."Quantity") AS units,
         ROW_NUMBER() OVER (PARTITION BY p."Category" ORDER BY SUM(oi."Quantity") DESC) AS pos
  FROM products p JOIN "Order Items" oi ON oi."Product ID" = p."Product ID"
  GROUP BY p."Category", p."Product Name"
)
WHERE pos <= 2;
-- next query
SELECT "Product Name", "Unit Price ($)" FROM products ORDER BY "Unit Price ($)" OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY;
-- next query
SELECT * FROM (SELECT "Product Name", "Unit Price ($)" FROM products ORDER BY "Unit Price ($)" DESC) WHERE ROWNUM <= 3;
-- next query
SELECT COUNT(DISTINCT "Customer ID") AS active_customers FROM orders WHERE "Order Date" >= DATE '2023-01-01';
-- next query
SELECT "Category", ROUND(STDDEV("Unit Price ($)"), 2) AS price_stddev, VARIANCE("Unit Price ($)") AS price_var FROM products GROUP BY "Category";
-- next query
SELECT CORR("Avg Score (Math)", "Avg Score (Reading)") AS math_reading_corr FROM "SAT Scores";
-- next query
SELECT "School Name", WIDTH_BUCKET("Enrollment (K-12)", 0, 2000, 4) AS size_bucket FROM schools;
-- next query
SELECT s."School Name",
       GREATEST(t."Avg Score (Math)", t."Avg Score (Reading)", t."Avg Score (Writing)") AS best_section,
       LEAST(t."Avg Score (Math)", t."Avg Score (Reading)", t."Avg Score (Writing)") AS worst_section
FROM schools s
JOIN "SAT Scores" t ON t."School ID" = s."School ID";
-- next query
SELECT JSON_OBJECT('school' VALUE "School Name", 'enrollment' VALUE "Enrollment (K-12)") AS school_json FROM schools WHERE "County" = 'Fresno';
-- next query
SELECT "Order ID", LAST_DAY(CAST("Order Date" AS DATE)) - TRUNC(CAST("Order Date" AS DATE)) AS days_left_in_month FROM orders;
-- next query
SELECT "Order ID", TO_CHAR("Total Amount ($)", 'FM$999,990.00') AS amount_text FROM orders;
-- next query
SELECT "Product Name", LPAD(TO_CHAR("Product ID"), 6, '0') AS sku, REPLACE("Product Name", ' ', '_') AS slug FROM products;
-- next query
SELECT "Product Name" FROM products WHERE "Launch Date" > (SELECT MIN(CAST("Order Date" AS DATE)) FROM orders);
-- next query
WITH first_orders AS (
  SELECT "Customer ID", MIN("Order Date") AS first_order
  FROM orders
  GROUP BY "Customer ID"
), cohort AS (
  SELECT TO_CHAR(first_order, 'YYYY-"Q"Q') AS cohort_quarter, "Customer ID" FROM first_orders
)
SELECT cohort_quarter, COUNT(*) AS new_customers FROM cohort GROUP BY cohort_quarter ORDER BY cohort_quarter;
-- next query
SELECT p."Product Name" FROM products p WHERE NOT EXISTS (SELECT 1 FROM "Order Items" oi WHERE oi."Product ID" = p."Product ID");
-- next query
SELECT "Order ID",
       CASE
         WHEN "Total Amount ($)" >= 200 THEN 'large'
         WHEN "Total Amount ($)" >= 50 THEN 'medium'
         ELSE 'small'
       END AS size_band
FROM orders;
-- next query
SELECT oi."Order ID", SUM(oi."Quantity" * oi."Unit Price ($)") AS line_total, o."Total Amount ($)"
FROM "Order Items" oi JOIN orders o ON o."Order ID" = oi."Order ID"
GROUP BY oi."Order ID", o."Total Amount ($)"
HAVING SUM(oi."Quantity" * oi."Unit Price ($)") <> o."Total Amount ($)";
-- next query
SELECT "School Name", TO_CHAR("Open Date", 'Day, DD Mon YYYY') AS opened FROM schools;
-- next query
SELECT a."School Name" AS school_a, b."School Name" AS school_b,
       6371 * ACOS(COS(a."Latitude" * ACOS(-1) / 180) * COS(b."Latitude" * ACOS(-1) / 180)
                   * COS((b."Longitude" - a."Longitude") * ACOS(-1) / 180)
                   + SIN(a."Latitude" * ACOS(-1) / 180) * SIN(b."Latitude" * ACOS(-1) / 180)) AS km
FROM schools a JOIN schools b ON a."School ID" < b."School ID"
ORDER BY km
FETCH FIRST 3 ROWS ONLY;
-- next query
select "Full Name" from employees where "Department" = 'Engineering' and "Job Title" != 'CTO' order by "Hire Date" asc;
-- next query
SELECT "Order ID", TO_CHAR("Order Date", 'HH24:MI') AS order_time, EXTRACT(HOUR FROM "Order Date") AS hour FROM orders;
-- next query
SELECT (SELECT COUNT(*) FROM schools) AS schools, (SELECT COUNT(*) FROM customers) AS customers, (SELECT COUNT(*) FROM orders) AS orders FROM dual;
-- next query
SELECT "Segment", COUNT(*) AS n, ROUND(100 * COUNT(*) / SUM(COUNT(*)) OVER (), 1) AS share_pct FROM customers GROUP BY "Segment";
-- next query
SELECT "Product Name", "Category" FROM products
WHERE "Category" IN (SELECT "Category" FROM products GROUP BY "Category" HAVING AVG("Unit Price ($)") > 50);
-- next query
/* Orders shipped within two days */
SELECT "Order ID"
FROM orders
WHERE "Ship Date" <= "Order Date" + NUMTODSINTERVAL(2, 'DAY');
-- next query
SELECT t."Test Year", s."County", ROUND(AVG(t."Avg Score (Math)")) AS avg_math
FROM "SAT Scores" t JOIN schools s ON s."School ID" = t."School ID"
GROUP BY t."Test Year", s."County"
ORDER BY t."Test Year", avg_math DESC;
-- next query
SELECT "Order ID", TRUNC("Total Amount ($)") AS whole_dollars, MOD("Order ID", 2) AS parity, TO_NUMBER('42') AS answer FROM orders;
-- next query
SELECT "Order ID", ADD_MONTHS(CAST("Order Date" AS DATE), 1) AS follow_up, NEXT_DAY(CAST("Order Date" AS DATE), 'MONDAY') AS next_monday FROM orders;
-- next query
SELECT "Customer ID", q'[It's a customer]' AS note, "First Name" || q'{'s account}' AS label FROM customers;
-- next query
SELECT XMLAGG(XMLELEMENT(e, "Full Name" || ', ') ORDER BY "Full Name").EXTRACT('//text()').getClobVal() AS names FROM employees;
-- next query
SELECT "Status", COUNT(*) AS n FROM orders SAMPLE (50) GROUP BY "Status";
-- next query
SELECT "Customer ID", TO_DATE('2024-01-01', 'YYYY-MM-DD') - "Signup Date" AS days_before_2024, CAST("Signup Date" AS TIMESTAMP) AS signup_ts FROM customers;
-- next query
SELECT "Order ID", "Status", LAG("Status", 1, 'none') OVER (PARTITION BY "Customer ID" ORDER BY "Order Date") AS previous_status FROM orders;
-- next query
SELECT "Customer ID", CHR(34) || "First Name" || CHR(34) AS quoted_name, TRANSLATE("Country", 'aeiou', 'AEIOU') AS shouty FROM customers;
-- next query
SELECT "County", COUNT(*) AS schools FROM schools GROUP BY "County" HAVING COUNT(*) >= 2 ORDER BY 2 DESC;
-- next query
SELECT ROUND(SYSDATE - DATE '2023-01-01') AS days_since, TO_CHAR(SYSTIMESTAMP, 'YYYY-MM-DD"T"HH24:MI:SS') AS now_text FROM dual;
