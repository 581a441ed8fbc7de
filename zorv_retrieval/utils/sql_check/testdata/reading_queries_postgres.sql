-- Reading queries in PostgreSQL's dialect, as text-to-SQL models answer questions about the
-- tables of reading_schema_postgres.sql. Each query follows a line holding only "-- next query".
-- next query
SELECT "School Name", "Enrollment (K-12)" FROM schools ORDER BY "Enrollment (K-12)" DESC LIMIT 5;
-- next query
SELECT COUNT(*) FROM schools WHERE "County" = 'Alameda'
-- next query
SELECT "County", AVG("Enrollment (K-12)") AS avg_enrollment
FROM schools
GROUP BY "County"
ORDER BY avg_enrollment DESC;
-- next query
SELECT "School Name",
       CAST("Free Meal Count (K-12)" AS FLOAT) / NULLIF("Enrollment (K-12)", 0) AS "Eligible Free Rate (K-12)"
FROM schools
WHERE "Enrollment (K-12)" > 0
ORDER BY "Eligible Free Rate (K-12)" DESC
LIMIT 3;
-- next query
SELECT s."School Name", t."Avg Score (Math)"
FROM schools s
JOIN "SAT Scores" t ON t."School ID" = s."School ID"
WHERE t."Test Year" = 2022
ORDER BY t."Avg Score (Math)" DESC
LIMIT 1;
-- next query
-- Schools whose average SAT total is above 1600
SELECT s."School Name",
       t."Avg Score (Math)" + t."Avg Score (Reading)" + t."Avg Score (Writing)" AS total_score
FROM "SAT Scores" AS t
INNER JOIN schools AS s ON s."School ID" = t."School ID"
WHERE t."Avg Score (Math)" + t."Avg Score (Reading)" + t."Avg Score (Writing)" > 1600;
-- next query
SELECT "District", SUM("Enrollment (K-12)") AS total_enrollment
FROM schools
GROUP BY "District"
HAVING SUM("Enrollment (K-12)") > 1000;
-- next query
SELECT "School Name", EXTRACT(YEAR FROM "Open Date") AS open_year FROM schools WHERE "Open Date" < DATE '2000-01-01';
-- next query
SELECT "School Name", DATE_PART('year', AGE(CURRENT_DATE, "Open Date")) AS years_open
FROM schools
ORDER BY years_open DESC;
-- next query
SELECT CASE WHEN "Charter School (Y/N)" = 1 THEN 'Charter' ELSE 'Traditional' END AS school_type,
       COUNT(*) AS schools,
       ROUND(AVG("Enrollment (K-12)"), 1) AS avg_enrollment
FROM schools
GROUP BY 1;
-- next query
SELECT "County",
       COUNT(*) FILTER (WHERE "Charter School (Y/N)" = 1) AS charter_schools,
       COUNT(*) FILTER (WHERE "Charter School (Y/N)" = 0) AS other_schools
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
SELECT "County", "School Name", "Enrollment (K-12)"
FROM ranked
WHERE rn = 1;
-- next query
SELECT "School Name" FROM schools WHERE "School ID" NOT IN (SELECT "School ID" FROM "SAT Scores");
-- next query
SELECT s."School Name"
FROM schools s
WHERE EXISTS (
  SELECT 1 FROM "SAT Scores" t
  WHERE t."School ID" = s."School ID" AND t."Num Test Takers" > 300
);
-- next query
SELECT "Test Year", AVG("Avg Score (Math)")::numeric(6,2) AS avg_math,
       AVG("Avg Score (Reading)")::numeric(6,2) AS avg_reading
FROM "SAT Scores"
GROUP BY "Test Year"
ORDER BY "Test Year";
-- next query
SELECT "School Name", ROUND(("Latitude")::numeric, 2) AS lat, ROUND(("Longitude")::numeric, 2) AS lon FROM schools;
-- next query
SELECT "School Name"
FROM schools
WHERE "School Name" ILIKE '%high%' OR "School Name" ILIKE '%prep%';
-- next query
SELECT UPPER("County") AS county, STRING_AGG("School Name", ', ' ORDER BY "School Name") AS schools
FROM schools
GROUP BY UPPER("County");
-- next query
SELECT "First Name" || ' ' || "Last Name" AS "Customer Name", "Email Address"
FROM customers
WHERE "Email Address" IS NOT NULL
ORDER BY "Last Name";
-- next query
SELECT CONCAT_WS(' ', "First Name", "Last Name") AS full_name, "Country" FROM customers WHERE "Segment" = 'Consumer';
-- next query
SELECT "Country", COUNT(*) AS customers FROM customers GROUP BY "Country" ORDER BY customers DESC, "Country";
-- next query
SELECT DATE_TRUNC('month', "Signup Date") AS signup_month, COUNT(*) AS signups
FROM customers
GROUP BY signup_month
ORDER BY signup_month;
-- next query
SELECT "Customer ID", "Profile (JSON)" ->> 'tier' AS tier, ("Profile (JSON)" ->> 'age')::int AS age
FROM customers
WHERE "Profile (JSON)" IS NOT NULL;
-- next query
SELECT "Profile (JSON)" ->> 'tier' AS tier, COUNT(*) AS customers
FROM customers
GROUP BY 1
ORDER BY 2 DESC;
-- next query
SELECT c."First Name", tag
FROM customers c
CROSS JOIN LATERAL jsonb_array_elements_text(c."Profile (JSON)" -> 'tags') AS tag;
-- next query
SELECT "Customer ID" FROM customers WHERE "Profile (JSON)" @> '{"tier": "gold"}';
-- next query
SELECT jsonb_build_object('name', "First Name", 'country', "Country") AS customer_json FROM customers;
-- next query
SELECT SPLIT_PART("Email Address", '@', 2) AS email_domain, COUNT(*)
FROM customers
WHERE "Email Address" LIKE '%@%'
GROUP BY email_domain;
-- next query
SELECT "Customer ID", LENGTH("First Name") AS name_length, INITCAP(LOWER("Last Name")) AS last_name FROM customers;
-- next query
SELECT "Customer ID", COALESCE("Email Address", 'no email on file') AS contact FROM customers;
-- next query
SELECT "Product Name", "Unit Price ($)"
FROM products
WHERE "Unit Price ($)" BETWEEN 10 AND 200
ORDER BY "Unit Price ($)" DESC;
-- next query
SELECT "Category", MIN("Unit Price ($)") AS cheapest, MAX("Unit Price ($)") AS dearest, COUNT(*) AS n
FROM products
GROUP BY "Category";
-- next query
SELECT "Product Name" FROM products WHERE 'usb' = ANY("Tags");
-- next query
SELECT "Product Name", ARRAY_TO_STRING("Tags", ' | ') AS tags, CARDINALITY("Tags") AS tag_count
FROM products
WHERE "Tags" IS NOT NULL;
-- next query
SELECT UNNEST("Tags") AS tag, COUNT(*) AS products FROM products GROUP BY tag ORDER BY products DESC;
-- next query
SELECT "Product Name", "Unit Price ($)",
       "Unit Price ($)" - AVG("Unit Price ($)") OVER (PARTITION BY "Category") AS diff_from_category_avg
FROM products;
-- next query
SELECT "Product Name", REGEXP_REPLACE("Product Name", '\s*\(.*\)', '') AS base_name FROM products;
-- next query
SELECT "Product Name" FROM products WHERE "Product Name" ~* 'chair|lamp';
-- next query
SELECT * FROM products ORDER BY "Launch Date" DESC FETCH FIRST 2 ROWS ONLY;
-- next query
SELECT "Order ID", "Order Date"::date AS order_day, "Total Amount ($)" FROM orders WHERE "Status" <> 'Cancelled';
-- next query
SELECT "Status", COUNT(*) AS orders, SUM("Total Amount ($)") AS revenue
FROM orders
GROUP BY "Status"
ORDER BY revenue DESC NULLS LAST;
-- next query
SELECT "Order ID", "Ship Date" - "Order Date" AS time_to_ship
FROM orders
WHERE "Ship Date" IS NOT NULL
ORDER BY time_to_ship DESC;
-- next query
SELECT AVG(EXTRACT(EPOCH FROM ("Ship Date" - "Order Date")) / 86400.0) AS avg_days_to_ship
FROM orders
WHERE "Ship Date" IS NOT NULL;
-- next query
SELECT TO_CHAR("Order Date", 'YYYY-MM') AS month, SUM("Total Amount ($)") AS revenue
FROM orders
GROUP BY TO_CHAR("Order Date", 'YYYY-MM')
ORDER BY month;
-- next query
SELECT "Order ID", "Order Date"
FROM orders
WHERE "Order Date" >= NOW() - INTERVAL '30 days';
-- next query
SELECT "Order ID" FROM orders WHERE "Order Date" BETWEEN '2023-01-01' AND '2023-06-30 23:59:59';
-- next query
SELECT "Order ID", "Order Date" + INTERVAL '14 days' AS return_deadline FROM orders WHERE "Status" = 'Delivered';
-- next query
SELECT EXTRACT(DOW FROM "Order Date") AS weekday, COUNT(*) FROM orders GROUP BY weekday ORDER BY weekday;
-- next query
SELECT c."First Name", c."Last Name", COUNT(o."Order ID") AS order_count, COALESCE(SUM(o."Total Amount ($)"), 0) AS lifetime_value
FROM customers c
LEFT JOIN orders o ON o."Customer ID" = c."Customer ID"
GROUP BY c."Customer ID", c."First Name", c."Last Name"
ORDER BY lifetime_value DESC;
-- next query
SELECT c."Country", SUM(o."Total Amount ($)") AS revenue
FROM orders o
JOIN customers c USING ("Customer ID")
WHERE o."Status" IN ('Delivered', 'Shipped')
GROUP BY c."Country";
-- next query
SELECT p."Product Name", SUM(oi."Quantity") AS units_sold,
       SUM(oi."Quantity" * oi."Unit Price ($)" * (1 - oi."Discount (%)")) AS net_revenue
FROM "Order Items" oi
JOIN products p ON p."Product ID" = oi."Product ID"
GROUP BY p."Product Name"
ORDER BY net_revenue DESC;
-- next query
SELECT o."Order ID", STRING_AGG(p."Product Name", '; ') AS items
FROM orders o
JOIN "Order Items" oi ON oi."Order ID" = o."Order ID"
JOIN products p ON p."Product ID" = oi."Product ID"
GROUP BY o."Order ID";
-- next query
WITH monthly AS (
  SELECT DATE_TRUNC('month', "Order Date")::date AS month, SUM("Total Amount ($)") AS revenue
  FROM orders
  GROUP BY 1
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
SELECT DISTINCT ON ("Customer ID") "Customer ID", "Order ID", "Order Date"
FROM orders
ORDER BY "Customer ID", "Order Date" DESC;
-- next query
SELECT "Order ID", "Total Amount ($)", NTILE(4) OVER (ORDER BY "Total Amount ($)") AS quartile FROM orders;
-- next query
SELECT "Order ID", "Total Amount ($)",
       PERCENT_RANK() OVER (ORDER BY "Total Amount ($)") AS pct_rank,
       CUME_DIST() OVER (ORDER BY "Total Amount ($)") AS cume_dist
FROM orders;
-- next query
SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY "Total Amount ($)") AS median_order_value FROM orders;
-- next query
SELECT "Ship Region", MODE() WITHIN GROUP (ORDER BY "Status") AS most_common_status FROM orders GROUP BY "Ship Region";
-- next query
SELECT "Ship Region", "Status", SUM("Total Amount ($)") AS revenue
FROM orders
GROUP BY ROLLUP ("Ship Region", "Status")
ORDER BY "Ship Region", "Status";
-- next query
SELECT "Ship Region", EXTRACT(YEAR FROM "Order Date") AS yr, COUNT(*)
FROM orders
GROUP BY CUBE ("Ship Region", EXTRACT(YEAR FROM "Order Date"));
-- next query
SELECT "Ship Region", "Status", COUNT(*), GROUPING("Ship Region", "Status") AS grouping_level
FROM orders
GROUP BY GROUPING SETS (("Ship Region"), ("Status"), ());
-- next query
SELECT
  SUM(CASE WHEN "Status" = 'Delivered' THEN 1 ELSE 0 END) AS delivered,
  SUM(CASE WHEN "Status" = 'Shipped' THEN 1 ELSE 0 END) AS shipped,
  SUM(CASE WHEN "Status" = 'Pending' THEN 1 ELSE 0 END) AS pending,
  SUM(CASE WHEN "Status" = 'Cancelled' THEN 1 ELSE 0 END) AS cancelled
FROM orders;
-- next query
SELECT ROUND(100.0 * COUNT(*) FILTER (WHERE "Status" = 'Cancelled') / COUNT(*), 2) AS "Cancellation Rate (%)" FROM orders;
-- next query
SELECT t."Region", t."Quarter", t."Target (USD)", COALESCE(SUM(o."Total Amount ($)"), 0) AS actual,
       CASE WHEN COALESCE(SUM(o."Total Amount ($)"), 0) >= t."Target (USD)" THEN 'met' ELSE 'missed' END AS result
FROM "Sales Targets" t
LEFT JOIN orders o
  ON o."Ship Region" = t."Region"
 AND TO_CHAR(o."Order Date", 'YYYY-"Q"Q') = t."Quarter"
GROUP BY t."Region", t."Quarter", t."Target (USD)";
-- next query
SELECT "Region", SPLIT_PART("Quarter", '-', 1)::int AS year, SUM("Target (USD)") FROM "Sales Targets" GROUP BY 1, 2;
-- next query
WITH RECURSIVE chain AS (
  SELECT "Employee ID", "Full Name", "Manager ID", 1 AS depth
  FROM employees
  WHERE "Manager ID" IS NULL
  UNION ALL
  SELECT e."Employee ID", e."Full Name", e."Manager ID", c.depth + 1
  FROM employees e
  JOIN chain c ON e."Manager ID" = c."Employee ID"
)
SELECT * FROM chain ORDER BY depth, "Full Name";
-- next query
WITH RECURSIVE reports AS (
    SELECT "Employee ID", "Full Name", "Full Name"::text AS path
    FROM employees WHERE "Employee ID" = 1
    UNION ALL
    SELECT e."Employee ID", e."Full Name", r.path || ' > ' || e."Full Name"
    FROM employees e JOIN reports r ON e."Manager ID" = r."Employee ID"
)
SELECT path FROM reports;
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
SELECT "Full Name", "Salary (USD)"
FROM employees
WHERE "Salary (USD)" > (SELECT AVG("Salary (USD)") FROM employees);
-- next query
SELECT "Full Name", "Department", "Salary (USD)",
       DENSE_RANK() OVER (PARTITION BY "Department" ORDER BY "Salary (USD)" DESC) AS salary_rank
FROM employees;
-- next query
SELECT "Full Name", "Hire Date", DATE_PART('year', AGE("Hire Date")) AS years_of_service
FROM employees
WHERE "Hire Date" <= CURRENT_DATE - INTERVAL '5 years';
-- next query
SELECT EXTRACT(YEAR FROM "Hire Date") AS hire_year, COUNT(*) AS hires FROM employees GROUP BY hire_year ORDER BY hire_year;
-- next query
SELECT "Full Name", "Salary (USD)",
       "Salary (USD)" / SUM("Salary (USD)") OVER () * 100 AS pct_of_payroll
FROM employees;
-- next query
SELECT "Department", FIRST_VALUE("Full Name") OVER w AS highest_paid, LAST_VALUE("Full Name") OVER w AS lowest_paid
FROM employees
WINDOW w AS (PARTITION BY "Department" ORDER BY "Salary (USD)" DESC ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING);
-- next query
SELECT "Full Name", SUBSTRING("Full Name" FROM 1 FOR POSITION(' ' IN "Full Name") - 1) AS first_name FROM employees;
-- next query
SELECT "Full Name", LEFT("Full Name", 1) || '. ' || SPLIT_PART("Full Name", ' ', 2) AS short_name FROM employees;
-- next query
SELECT "Job Title", COUNT(*) FROM employees GROUP BY "Job Title" HAVING COUNT(*) > 1;
-- next query
SELECT d::date AS day, COUNT(o."Order ID") AS orders
FROM generate_series(DATE '2023-01-01', DATE '2023-01-10', INTERVAL '1 day') AS g(d)
LEFT JOIN orders o ON o."Order Date"::date = g.d::date
GROUP BY d
ORDER BY d;
-- next query
SELECT "Customer ID" FROM orders WHERE "Status" = 'Delivered'
INTERSECT
SELECT "Customer ID" FROM orders WHERE "Status" = 'Cancelled';
-- next query
SELECT "Customer ID" FROM customers
EXCEPT
SELECT "Customer ID" FROM orders;
-- next query
SELECT 'school' AS kind, "School Name" AS name FROM schools
UNION ALL
SELECT 'product', "Product Name" FROM products
ORDER BY kind, name;
-- next query
SELECT c."First Name", latest."Order Date", latest."Total Amount ($)"
FROM customers c
LEFT JOIN LATERAL (
  SELECT o."Order Date", o."Total Amount ($)"
  FROM orders o
  WHERE o."Customer ID" = c."Customer ID"
  ORDER BY o."Order Date" DESC
  LIMIT 1
) latest ON true;
-- next query
SELECT * FROM (
  SELECT p."Category", p."Product Name", SUM(oi."Quantity") AS units,
         ROW_NUMBER() OVER (PARTITION BY p."Category" ORDER BY SUM(oi."Quantity") DESC) AS pos
  FROM products p JOIN "Order Items" oi ON oi."Product ID" = p."Product ID"
  GROUP BY p."Category", p."Product Name"
) ranked
WHERE pos <= 2;
-- next query
SELECT "Product Name", "Unit Price ($)" FROM products ORDER BY "Unit Price ($)" LIMIT 2 OFFSET 1;
-- next query
SELECT COUNT(DISTINCT "Customer ID") AS active_customers FROM orders WHERE "Order Date" >= '2023-01-01';
-- next query
SELECT "Category", ROUND(STDDEV_SAMP("Unit Price ($)"), 2) AS price_stddev, VARIANCE("Unit Price ($)") AS price_var
FROM products GROUP BY "Category";
-- next query
SELECT CORR("Avg Score (Math)", "Avg Score (Reading)") AS math_reading_corr FROM "SAT Scores";
-- next query
SELECT "School Name", WIDTH_BUCKET("Enrollment (K-12)", 0, 2000, 4) AS size_bucket FROM schools;
-- next query
SELECT "School Name",
       GREATEST(t."Avg Score (Math)", t."Avg Score (Reading)", t."Avg Score (Writing)") AS best_section,
       LEAST(t."Avg Score (Math)", t."Avg Score (Reading)", t."Avg Score (Writing)") AS worst_section
FROM schools
JOIN "SAT Scores" t USING ("School ID");
-- next query
SELECT json_agg(json_build_object('school', "School Name", 'enrollment', "Enrollment (K-12)")) FROM schools WHERE "County" = 'Fresno';
-- next query
SELECT "Country", ARRAY_AGG("First Name" ORDER BY "First Name") AS names FROM customers GROUP BY "Country";
-- next query
SELECT "Order ID", MAKE_DATE(EXTRACT(YEAR FROM "Order Date")::int, 12, 31) - "Order Date"::date AS days_left_in_year FROM orders;
-- next query
SELECT "Order ID", "Order Date" AT TIME ZONE 'UTC' AT TIME ZONE 'America/New_York' AS order_time_ny FROM orders;
-- next query
SELECT "Order ID", TO_CHAR("Total Amount ($)", 'FM$999,990.00') AS amount_text FROM orders;
-- next query
SELECT "Product Name", LPAD("Product ID"::text, 6, '0') AS sku, REPLACE("Product Name", ' ', '_') AS slug FROM products;
-- next query
SELECT "Product Name" FROM products WHERE "Launch Date" > (SELECT MIN("Order Date")::date FROM orders);
-- next query
SELECT c."Segment", AVG(o."Total Amount ($)") AS avg_order
FROM customers c
JOIN orders o ON o."Customer ID" = c."Customer ID"
GROUP BY c."Segment"
HAVING AVG(o."Total Amount ($)") > ALL (SELECT 10);
-- next query
SELECT "Order ID", "Status" FROM orders WHERE "Status" = ANY (ARRAY['Pending', 'Shipped']) ORDER BY "Order ID";
-- next query
WITH first_orders AS (
  SELECT "Customer ID", MIN("Order Date") AS first_order
  FROM orders
  GROUP BY "Customer ID"
), cohort AS (
  SELECT DATE_TRUNC('quarter', first_order) AS cohort_quarter, "Customer ID" FROM first_orders
)
SELECT cohort_quarter, COUNT(*) AS new_customers FROM cohort GROUP BY cohort_quarter ORDER BY cohort_quarter;
-- next query
SELECT p."Product Name"
FROM products p
WHERE NOT EXISTS (SELECT 1 FROM "Order Items" oi WHERE oi."Product ID" = p."Product ID");
-- next query
SELECT "Order ID",
       CASE
         WHEN "Total Amount ($)" >= 200 THEN 'large'
         WHEN "Total Amount ($)" >= 50 THEN 'medium'
         ELSE 'small'
       END AS size_band
FROM orders;
-- next query
SELECT oi."Order ID", SUM(oi."Quantity" * oi."Unit Price ($)") AS line_total, o."Total Amount ($)",
       SUM(oi."Quantity" * oi."Unit Price ($)") - o."Total Amount ($)" AS discrepancy
FROM "Order Items" oi JOIN orders o ON o."Order ID" = oi."Order ID"
GROUP BY oi."Order ID", o."Total Amount ($)"
HAVING SUM(oi."Quantity" * oi."Unit Price ($)") <> o."Total Amount ($)";
-- next query
SELECT "School Name", "Open Date", TO_CHAR("Open Date", 'Day, DD Mon YYYY') AS opened FROM schools;
-- next query
SELECT "County", BOOL_OR("Charter School (Y/N)" = 1) AS has_charter, EVERY("Enrollment (K-12)" > 500) AS all_large
FROM schools GROUP BY "County";
-- next query
SELECT 2 * 6371 * ASIN(SQRT(POWER(SIN(RADIANS(b."Latitude" - a."Latitude") / 2), 2)
       + COS(RADIANS(a."Latitude")) * COS(RADIANS(b."Latitude")) * POWER(SIN(RADIANS(b."Longitude" - a."Longitude") / 2), 2))) AS km,
       a."School Name", b."School Name"
FROM schools a JOIN schools b ON a."School ID" < b."School ID"
ORDER BY km
LIMIT 3;
-- next query
EXPLAIN SELECT * FROM orders WHERE "Customer ID" = 1;
-- next query
VALUES (1, 'one'), (2, 'two');
-- next query
TABLE "Sales Targets";
-- next query
select "Full Name" from employees where "Department" = 'Engineering' and "Job Title" != 'CTO' order by "Hire Date" asc;
-- next query
SELECT "Order ID", "Order Date"::time AS order_time, DATE_PART('hour', "Order Date") AS hour FROM orders;
-- next query
SELECT SUM("Total Amount ($)") FILTER (WHERE "Order Date" < '2023-07-01') AS h1,
       SUM("Total Amount ($)") FILTER (WHERE "Order Date" >= '2023-07-01' AND "Order Date" < '2024-01-01') AS h2
FROM orders;
-- next query
SELECT (SELECT COUNT(*) FROM schools) AS schools, (SELECT COUNT(*) FROM customers) AS customers, (SELECT COUNT(*) FROM orders) AS orders;
-- next query
SELECT "Customer ID", "Signup Date", JUSTIFY_INTERVAL(NOW() - "Signup Date"::timestamp) AS member_for FROM customers;
-- next query
SELECT md5("Email Address") AS email_hash, "Country" FROM customers WHERE "Email Address" IS NOT NULL;
-- next query
SELECT "Segment", COUNT(*) AS n, ROUND(100.0 * COUNT(*) / SUM(COUNT(*)) OVER (), 1) AS share_pct FROM customers GROUP BY "Segment";
-- next query
SELECT "Product Name", "Category" FROM products WHERE "Category" IN (SELECT "Category" FROM products GROUP BY "Category" HAVING AVG("Unit Price ($)") > 50);
-- next query
/* Orders shipped within two days */
SELECT "Order ID"
FROM orders
WHERE "Ship Date" <= "Order Date" + INTERVAL '2 days';
-- next query
SELECT "Customer ID", "Profile (JSON)" #>> '{tags,0}' AS first_tag, jsonb_typeof("Profile (JSON)" -> 'age') AS age_type FROM customers;
-- next query
SELECT "Order ID", "Status", "Total Amount ($)" FROM orders WHERE "Status" NOT LIKE 'C%' AND "Ship Region" IS DISTINCT FROM 'North';
-- next query
SELECT t."Test Year", s."County", ROUND(AVG(t."Avg Score (Math)")) AS avg_math
FROM "SAT Scores" t JOIN schools s ON s."School ID" = t."School ID"
GROUP BY t."Test Year", s."County"
ORDER BY t."Test Year", avg_math DESC;
