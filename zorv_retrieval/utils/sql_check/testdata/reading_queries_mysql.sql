-- Reading queries in MySQL's dialect (valid on MySQL 8 and MariaDB 10.11), as text-to-SQL models
-- answer questions about the tables of reading_schema_mysql.sql. Each query follows a line
-- holding only "-- next query".
-- next query
SELECT `School Name`, `Enrollment (K-12)` FROM schools ORDER BY `Enrollment (K-12)` DESC LIMIT 5;
-- next query
SELECT COUNT(*) FROM schools WHERE `County` = 'Alameda'
-- next query
SELECT `County`, AVG(`Enrollment (K-12)`) AS avg_enrollment
FROM schools
GROUP BY `County`
ORDER BY avg_enrollment DESC;
-- next query
SELECT `School Name`, `Free Meal Count (K-12)` / `Enrollment (K-12)` AS `Eligible Free Rate (K-12)`
FROM schools
WHERE `Enrollment (K-12)` > 0
ORDER BY `Eligible Free Rate (K-12)` DESC
LIMIT 3;
-- next query
SELECT T1.`School Name`, T2.`Avg Score (Math)`
FROM schools AS T1
INNER JOIN `SAT Scores` AS T2 ON T1.`School ID` = T2.`School ID`
WHERE T2.`Test Year` = 2022
ORDER BY T2.`Avg Score (Math)` DESC
LIMIT 1;
-- next query
-- Schools whose average SAT total is above 1600
SELECT s.`School Name`,
       t.`Avg Score (Math)` + t.`Avg Score (Reading)` + t.`Avg Score (Writing)` AS total_score
FROM `SAT Scores` t
JOIN schools s ON s.`School ID` = t.`School ID`
WHERE t.`Avg Score (Math)` + t.`Avg Score (Reading)` + t.`Avg Score (Writing)` > 1600;
-- next query
SELECT `District`, SUM(`Enrollment (K-12)`) AS total_enrollment FROM schools GROUP BY `District` HAVING total_enrollment > 1000;
-- next query
SELECT `School Name`, YEAR(`Open Date`) AS open_year FROM schools WHERE `Open Date` < '2000-01-01';
-- next query
SELECT `School Name`, TIMESTAMPDIFF(YEAR, `Open Date`, CURDATE()) AS years_open FROM schools ORDER BY years_open DESC;
-- next query
SELECT CASE WHEN `Charter School (Y/N)` = 1 THEN 'Charter' ELSE 'Traditional' END AS school_type,
       COUNT(*) AS schools,
       ROUND(AVG(`Enrollment (K-12)`), 1) AS avg_enrollment
FROM schools
GROUP BY school_type;
-- next query
SELECT `County`,
       SUM(CASE WHEN `Charter School (Y/N)` = 1 THEN 1 ELSE 0 END) AS charter_schools,
       SUM(`Charter School (Y/N)` = 0) AS other_schools
FROM schools
GROUP BY `County`;
-- next query
SELECT `School Name`, `County`, `Enrollment (K-12)`,
       RANK() OVER (PARTITION BY `County` ORDER BY `Enrollment (K-12)` DESC) AS county_rank
FROM schools;
-- next query
WITH ranked AS (
  SELECT `School Name`, `County`, `Enrollment (K-12)`,
         ROW_NUMBER() OVER (PARTITION BY `County` ORDER BY `Enrollment (K-12)` DESC) AS rn
  FROM schools
)
SELECT `County`, `School Name`, `Enrollment (K-12)` FROM ranked WHERE rn = 1;
-- next query
SELECT `School Name` FROM schools WHERE `School ID` NOT IN (SELECT `School ID` FROM `SAT Scores`);
-- next query
SELECT s.`School Name`
FROM schools s
WHERE EXISTS (SELECT 1 FROM `SAT Scores` t WHERE t.`School ID` = s.`School ID` AND t.`Num Test Takers` > 300);
-- next query
SELECT `Test Year`, ROUND(AVG(`Avg Score (Math)`), 2) AS avg_math, ROUND(AVG(`Avg Score (Reading)`), 2) AS avg_reading
FROM `SAT Scores`
GROUP BY `Test Year`
ORDER BY `Test Year`;
-- next query
SELECT `School Name` FROM schools WHERE `School Name` LIKE '%High%' OR `School Name` LIKE '%Prep%';
-- next query
SELECT UPPER(`County`) AS county, GROUP_CONCAT(`School Name` ORDER BY `School Name` SEPARATOR ', ') AS schools
FROM schools
GROUP BY UPPER(`County`);
-- next query
SELECT CONCAT(`First Name`, ' ', `Last Name`) AS `Customer Name`, `Email Address`
FROM customers
WHERE `Email Address` IS NOT NULL
ORDER BY `Last Name`;
-- next query
SELECT CONCAT_WS(' ', `First Name`, `Last Name`) AS full_name, `Country` FROM customers WHERE `Segment` = 'Consumer';
-- next query
SELECT `Country`, COUNT(*) AS customers FROM customers GROUP BY `Country` ORDER BY customers DESC, `Country`;
-- next query
SELECT DATE_FORMAT(`Signup Date`, '%Y-%m') AS signup_month, COUNT(*) AS signups
FROM customers
GROUP BY signup_month
ORDER BY signup_month;
-- next query
SELECT `Customer ID`,
       JSON_UNQUOTE(JSON_EXTRACT(`Profile (JSON)`, '$.tier')) AS tier,
       JSON_EXTRACT(`Profile (JSON)`, '$.age') AS age
FROM customers
WHERE `Profile (JSON)` IS NOT NULL;
-- next query
SELECT JSON_VALUE(`Profile (JSON)`, '$.tier') AS tier, COUNT(*) AS customers
FROM customers
GROUP BY tier
ORDER BY customers DESC;
-- next query
SELECT `Customer ID` FROM customers WHERE JSON_CONTAINS(`Profile (JSON)`, '"gold"', '$.tier');
-- next query
SELECT JSON_OBJECT('name', `First Name`, 'country', `Country`) AS customer_json FROM customers;
-- next query
SELECT c.`First Name`, jt.tag
FROM customers c,
     JSON_TABLE(c.`Profile (JSON)`, '$.tags[*]' COLUMNS (tag VARCHAR(20) PATH '$')) AS jt;
-- next query
SELECT `Customer ID`, JSON_LENGTH(`Profile (JSON)`) AS profile_keys, JSON_KEYS(`Profile (JSON)`) AS profile_fields FROM customers;
-- next query
SELECT `Customer ID`, JSON_SET(`Profile (JSON)`, '$.country', `Country`) AS enriched, JSON_REMOVE(`Profile (JSON)`, '$.age') AS without_age
FROM customers WHERE `Profile (JSON)` IS NOT NULL;
-- next query
SELECT SUBSTRING_INDEX(`Email Address`, '@', -1) AS email_domain, COUNT(*)
FROM customers
WHERE `Email Address` LIKE '%@%'
GROUP BY email_domain;
-- next query
SELECT `Customer ID`, CHAR_LENGTH(`First Name`) AS name_length, LOWER(`Last Name`) AS last_name FROM customers;
-- next query
SELECT `Customer ID`, IFNULL(`Email Address`, 'no email on file') AS contact FROM customers;
-- next query
SELECT `Customer ID`, `Last Update`, DATEDIFF(NOW(), `Last Update`) AS days_since_update FROM customers WHERE `Last Update` IS NOT NULL;
-- next query
SELECT `Product Name`, `Unit Price ($)` FROM products WHERE `Unit Price ($)` BETWEEN 10 AND 200 ORDER BY `Unit Price ($)` DESC;
-- next query
SELECT `Category`, MIN(`Unit Price ($)`) AS cheapest, MAX(`Unit Price ($)`) AS dearest, COUNT(*) AS n FROM products GROUP BY `Category`;
-- next query
SELECT `Set Code`, `Product Name` FROM products WHERE `Set Code` LIKE 'ELE-%' ORDER BY `Set Code`;
-- next query
SELECT `Product Name`,
       CAST(SUBSTRING_INDEX(`Dimensions (W;H)`, ';', 1) AS UNSIGNED) AS width_cm,
       CAST(SUBSTRING_INDEX(`Dimensions (W;H)`, ';', -1) AS UNSIGNED) AS height_cm
FROM products
WHERE `Dimensions (W;H)` IS NOT NULL;
-- next query
SELECT `Product Name`, `Unit Price ($)`,
       `Unit Price ($)` - AVG(`Unit Price ($)`) OVER (PARTITION BY `Category`) AS diff_from_category_avg
FROM products;
-- next query
SELECT `Product Name`, REGEXP_REPLACE(`Product Name`, ' \\(.*\\)', '') AS base_name FROM products;
-- next query
SELECT `Product Name` FROM products WHERE `Product Name` REGEXP 'chair|lamp';
-- next query
SELECT * FROM products ORDER BY `Launch Date` DESC LIMIT 2;
-- next query
SELECT `Order ID`, DATE(`Order Date`) AS order_day, `Total Amount ($)` FROM orders WHERE `Status` <> 'Cancelled';
-- next query
SELECT `Status`, COUNT(*) AS orders, SUM(`Total Amount ($)`) AS revenue FROM orders GROUP BY `Status` ORDER BY revenue DESC;
-- next query
SELECT `Order ID`, TIMESTAMPDIFF(HOUR, `Order Date`, `Ship Date`) AS hours_to_ship
FROM orders
WHERE `Ship Date` IS NOT NULL
ORDER BY hours_to_ship DESC;
-- next query
SELECT AVG(DATEDIFF(`Ship Date`, `Order Date`)) AS avg_days_to_ship FROM orders WHERE `Ship Date` IS NOT NULL;
-- next query
SELECT DATE_FORMAT(`Order Date`, '%Y-%m') AS month, SUM(`Total Amount ($)`) AS revenue
FROM orders
GROUP BY DATE_FORMAT(`Order Date`, '%Y-%m')
ORDER BY month;
-- next query
SELECT `Order ID`, `Order Date` FROM orders WHERE `Order Date` >= DATE_SUB(NOW(), INTERVAL 30 DAY);
-- next query
SELECT `Order ID` FROM orders WHERE `Order Date` BETWEEN '2023-01-01' AND '2023-06-30 23:59:59';
-- next query
SELECT `Order ID`, DATE_ADD(`Order Date`, INTERVAL 14 DAY) AS return_deadline FROM orders WHERE `Status` = 'Delivered';
-- next query
SELECT DAYNAME(`Order Date`) AS weekday, COUNT(*) AS orders FROM orders GROUP BY weekday, DAYOFWEEK(`Order Date`) ORDER BY DAYOFWEEK(`Order Date`);
-- next query
SELECT c.`First Name`, c.`Last Name`, COUNT(o.`Order ID`) AS order_count, COALESCE(SUM(o.`Total Amount ($)`), 0) AS lifetime_value
FROM customers c
LEFT JOIN orders o ON o.`Customer ID` = c.`Customer ID`
GROUP BY c.`Customer ID`, c.`First Name`, c.`Last Name`
ORDER BY lifetime_value DESC;
-- next query
SELECT c.`Country`, SUM(o.`Total Amount ($)`) AS revenue
FROM orders o
JOIN customers c USING (`Customer ID`)
WHERE o.`Status` IN ('Delivered', 'Shipped')
GROUP BY c.`Country`;
-- next query
SELECT p.`Product Name`, SUM(oi.`Quantity`) AS units_sold,
       SUM(oi.`Quantity` * oi.`Unit Price ($)` * (1 - oi.`Discount (%)`)) AS net_revenue
FROM `Order Items` oi
JOIN products p ON p.`Product ID` = oi.`Product ID`
GROUP BY p.`Product Name`
ORDER BY net_revenue DESC;
-- next query
SELECT o.`Order ID`, GROUP_CONCAT(p.`Product Name` SEPARATOR '; ') AS items
FROM orders o
JOIN `Order Items` oi ON oi.`Order ID` = o.`Order ID`
JOIN products p ON p.`Product ID` = oi.`Product ID`
GROUP BY o.`Order ID`;
-- next query
WITH monthly AS (
  SELECT DATE_FORMAT(`Order Date`, '%Y-%m-01') AS month, SUM(`Total Amount ($)`) AS revenue
  FROM orders
  GROUP BY DATE_FORMAT(`Order Date`, '%Y-%m-01')
)
SELECT month, revenue,
       revenue - LAG(revenue) OVER (ORDER BY month) AS change_from_previous,
       SUM(revenue) OVER (ORDER BY month ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS running_total
FROM monthly
ORDER BY month;
-- next query
SELECT `Order ID`, `Total Amount ($)`,
       AVG(`Total Amount ($)`) OVER (ORDER BY `Order Date` ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS moving_avg_3
FROM orders;
-- next query
SELECT `Customer ID`, `Order ID`, `Order Date`,
       LEAD(`Order Date`) OVER (PARTITION BY `Customer ID` ORDER BY `Order Date`) AS next_order_date
FROM orders;
-- next query
SELECT `Order ID`, `Total Amount ($)`, NTILE(4) OVER (ORDER BY `Total Amount ($)`) AS quartile FROM orders;
-- next query
SELECT `Order ID`, `Total Amount ($)`,
       PERCENT_RANK() OVER (ORDER BY `Total Amount ($)`) AS pct_rank,
       CUME_DIST() OVER (ORDER BY `Total Amount ($)`) AS cume_dist
FROM orders;
-- next query
SELECT `Ship Region`, `Status`, SUM(`Total Amount ($)`) AS revenue
FROM orders
GROUP BY `Ship Region`, `Status` WITH ROLLUP;
-- next query
SELECT
  SUM(CASE WHEN `Status` = 'Delivered' THEN 1 ELSE 0 END) AS delivered,
  SUM(CASE WHEN `Status` = 'Shipped' THEN 1 ELSE 0 END) AS shipped,
  SUM(CASE WHEN `Status` = 'Pending' THEN 1 ELSE 0 END) AS pending,
  SUM(CASE WHEN `Status` = 'Cancelled' THEN 1 ELSE 0 END) AS cancelled
FROM orders;
-- next query
SELECT ROUND(100 * SUM(IF(`Status` = 'Cancelled', 1, 0)) / COUNT(*), 2) AS `Cancellation Rate (%)` FROM orders;
-- next query
SELECT t.`Region`, t.`Quarter`, t.`Target (USD)`, COALESCE(SUM(o.`Total Amount ($)`), 0) AS actual,
       CASE WHEN COALESCE(SUM(o.`Total Amount ($)`), 0) >= t.`Target (USD)` THEN 'met' ELSE 'missed' END AS result
FROM `Sales Targets` t
LEFT JOIN orders o
  ON o.`Ship Region` = t.`Region`
 AND CONCAT(YEAR(o.`Order Date`), '-Q', QUARTER(o.`Order Date`)) = t.`Quarter`
GROUP BY t.`Region`, t.`Quarter`, t.`Target (USD)`;
-- next query
SELECT `Region`, LEFT(`Quarter`, 4) AS year, SUM(`Target (USD)`) AS target FROM `Sales Targets` GROUP BY `Region`, LEFT(`Quarter`, 4);
-- next query
WITH RECURSIVE chain AS (
  SELECT `Employee ID`, `Full Name`, `Manager ID`, 1 AS depth
  FROM employees
  WHERE `Manager ID` IS NULL
  UNION ALL
  SELECT e.`Employee ID`, e.`Full Name`, e.`Manager ID`, c.depth + 1
  FROM employees e
  JOIN chain c ON e.`Manager ID` = c.`Employee ID`
)
SELECT * FROM chain ORDER BY depth, `Full Name`;
-- next query
WITH RECURSIVE reports AS (
    SELECT `Employee ID`, `Full Name`, CAST(`Full Name` AS CHAR(500)) AS path
    FROM employees WHERE `Employee ID` = 1
    UNION ALL
    SELECT e.`Employee ID`, e.`Full Name`, CONCAT(r.path, ' > ', e.`Full Name`)
    FROM employees e JOIN reports r ON e.`Manager ID` = r.`Employee ID`
)
SELECT path FROM reports;
-- next query
WITH RECURSIVE days AS (
  SELECT DATE('2023-01-01') AS day
  UNION ALL
  SELECT day + INTERVAL 1 DAY FROM days WHERE day < '2023-01-10'
)
SELECT d.day, COUNT(o.`Order ID`) AS orders
FROM days d
LEFT JOIN orders o ON DATE(o.`Order Date`) = d.day
GROUP BY d.day
ORDER BY d.day;
-- next query
SELECT e.`Full Name` AS employee, m.`Full Name` AS manager
FROM employees e
LEFT JOIN employees m ON m.`Employee ID` = e.`Manager ID`;
-- next query
SELECT `Department`, ROUND(AVG(`Salary (USD)`), 2) AS avg_salary, MAX(`Salary (USD)`) AS top_salary
FROM employees
GROUP BY `Department`
ORDER BY avg_salary DESC;
-- next query
SELECT `Full Name`, `Salary (USD)` FROM employees WHERE `Salary (USD)` > (SELECT AVG(`Salary (USD)`) FROM employees);
-- next query
SELECT `Full Name`, `Department`, `Salary (USD)`,
       DENSE_RANK() OVER (PARTITION BY `Department` ORDER BY `Salary (USD)` DESC) AS salary_rank
FROM employees;
-- next query
SELECT `Full Name`, `Hire Date`, TIMESTAMPDIFF(YEAR, `Hire Date`, CURDATE()) AS years_of_service
FROM employees
WHERE `Hire Date` <= CURDATE() - INTERVAL 5 YEAR;
-- next query
SELECT YEAR(`Hire Date`) AS hire_year, COUNT(*) AS hires FROM employees GROUP BY YEAR(`Hire Date`) ORDER BY hire_year;
-- next query
SELECT `Full Name`, `Salary (USD)`, `Salary (USD)` / SUM(`Salary (USD)`) OVER () * 100 AS pct_of_payroll FROM employees;
-- next query
SELECT `Department`, `Full Name`,
       FIRST_VALUE(`Full Name`) OVER w AS highest_paid,
       LAST_VALUE(`Full Name`) OVER w AS lowest_paid
FROM employees
WINDOW w AS (PARTITION BY `Department` ORDER BY `Salary (USD)` DESC ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING);
-- next query
SELECT `Full Name`, SUBSTRING(`Full Name`, 1, LOCATE(' ', `Full Name`) - 1) AS first_name FROM employees;
-- next query
SELECT `Full Name`, CONCAT(LEFT(`Full Name`, 1), '. ', SUBSTRING_INDEX(`Full Name`, ' ', -1)) AS short_name FROM employees;
-- next query
SELECT `Job Title`, COUNT(*) FROM employees GROUP BY `Job Title` HAVING COUNT(*) > 1;
-- next query
SELECT `Customer ID` FROM orders WHERE `Status` = 'Delivered'
UNION
SELECT `Customer ID` FROM orders WHERE `Status` = 'Shipped';
-- next query
SELECT 'school' AS kind, `School Name` AS name FROM schools
UNION ALL
SELECT 'product', `Product Name` FROM products
ORDER BY kind, name;
-- next query
SELECT * FROM (
  SELECT p.`Category`, p.`Product Name`, SUM(oi.`Quantity`) AS units,
         ROW_NUMBER() OVER (PARTITION BY p.`Category` ORDER BY SUM(oi.`Quantity`) DESC) AS pos
  FROM products p JOIN `Order Items` oi ON oi.`Product ID` = p.`Product ID`
  GROUP BY p.`Category`, p.`Product Name`
) ranked
WHERE pos <= 2;
-- next query
SELECT `Product Name`, `Unit Price ($)` FROM products ORDER BY `Unit Price ($)` LIMIT 1, 2;
-- next query
SELECT `Product Name`, `Unit Price ($)` FROM products ORDER BY `Unit Price ($)` LIMIT 2 OFFSET 1;
-- next query
SELECT COUNT(DISTINCT `Customer ID`) AS active_customers FROM orders WHERE `Order Date` >= '2023-01-01';
-- next query
SELECT `Category`, ROUND(STDDEV_SAMP(`Unit Price ($)`), 2) AS price_stddev, VAR_POP(`Unit Price ($)`) AS price_var FROM products GROUP BY `Category`;
-- next query
SELECT `School Name`,
       GREATEST(t.`Avg Score (Math)`, t.`Avg Score (Reading)`, t.`Avg Score (Writing)`) AS best_section,
       LEAST(t.`Avg Score (Math)`, t.`Avg Score (Reading)`, t.`Avg Score (Writing)`) AS worst_section
FROM schools
JOIN `SAT Scores` t USING (`School ID`);
-- next query
SELECT JSON_ARRAYAGG(JSON_OBJECT('school', `School Name`, 'enrollment', `Enrollment (K-12)`)) AS schools_json FROM schools WHERE `County` = 'Fresno';
-- next query
SELECT `Order ID`, DATEDIFF(LAST_DAY(`Order Date`), `Order Date`) AS days_left_in_month FROM orders;
-- next query
SELECT `Order ID`, FORMAT(`Total Amount ($)`, 2) AS amount_text, CONCAT('$', FORMAT(`Total Amount ($)`, 2)) AS display FROM orders;
-- next query
SELECT `Product Name`, LPAD(`Product ID`, 6, '0') AS sku, REPLACE(`Product Name`, ' ', '_') AS slug FROM products;
-- next query
SELECT `Product Name` FROM products WHERE `Launch Date` > (SELECT MIN(DATE(`Order Date`)) FROM orders);
-- next query
SELECT `Order ID`, `Status` FROM orders WHERE `Status` IN ('Pending', 'Shipped') ORDER BY FIELD(`Status`, 'Pending', 'Shipped'), `Order ID`;
-- next query
WITH first_orders AS (
  SELECT `Customer ID`, MIN(`Order Date`) AS first_order
  FROM orders
  GROUP BY `Customer ID`
), cohort AS (
  SELECT CONCAT(YEAR(first_order), '-Q', QUARTER(first_order)) AS cohort_quarter, `Customer ID` FROM first_orders
)
SELECT cohort_quarter, COUNT(*) AS new_customers FROM cohort GROUP BY cohort_quarter ORDER BY cohort_quarter;
-- next query
SELECT p.`Product Name` FROM products p WHERE NOT EXISTS (SELECT 1 FROM `Order Items` oi WHERE oi.`Product ID` = p.`Product ID`);
-- next query
SELECT `Order ID`,
       CASE
         WHEN `Total Amount ($)` >= 200 THEN 'large'
         WHEN `Total Amount ($)` >= 50 THEN 'medium'
         ELSE 'small'
       END AS size_band
FROM orders;
-- next query
SELECT oi.`Order ID`, SUM(oi.`Quantity` * oi.`Unit Price ($)`) AS line_total, o.`Total Amount ($)`
FROM `Order Items` oi JOIN orders o ON o.`Order ID` = oi.`Order ID`
GROUP BY oi.`Order ID`, o.`Total Amount ($)`
HAVING SUM(oi.`Quantity` * oi.`Unit Price ($)`) <> o.`Total Amount ($)`;
-- next query
SELECT `School Name`, DATE_FORMAT(`Open Date`, '%W, %d %b %Y') AS opened FROM schools;
-- next query
SELECT a.`School Name`, b.`School Name`,
       ST_Distance_Sphere(POINT(a.`Longitude`, a.`Latitude`), POINT(b.`Longitude`, b.`Latitude`)) / 1000 AS km
FROM schools a JOIN schools b ON a.`School ID` < b.`School ID`
ORDER BY km
LIMIT 3;
-- next query
SELECT a.`School Name`, b.`School Name`,
       6371 * ACOS(COS(RADIANS(a.`Latitude`)) * COS(RADIANS(b.`Latitude`)) * COS(RADIANS(b.`Longitude`) - RADIANS(a.`Longitude`))
                   + SIN(RADIANS(a.`Latitude`)) * SIN(RADIANS(b.`Latitude`))) AS km
FROM schools a, schools b
WHERE a.`School ID` < b.`School ID`;
-- next query
select `Full Name` from employees where `Department` = 'Engineering' and `Job Title` != 'CTO' order by `Hire Date` asc;
-- next query
SELECT `Order ID`, TIME(`Order Date`) AS order_time, HOUR(`Order Date`) AS hour FROM orders;
-- next query
SELECT (SELECT COUNT(*) FROM schools) AS schools, (SELECT COUNT(*) FROM customers) AS customers, (SELECT COUNT(*) FROM orders) AS orders;
-- next query
SELECT MD5(`Email Address`) AS email_hash, `Country` FROM customers WHERE `Email Address` IS NOT NULL;
-- next query
SELECT `Segment`, COUNT(*) AS n, ROUND(100 * COUNT(*) / SUM(COUNT(*)) OVER (), 1) AS share_pct FROM customers GROUP BY `Segment`;
-- next query
SELECT `Product Name`, `Category` FROM products
WHERE `Category` IN (SELECT `Category` FROM products GROUP BY `Category` HAVING AVG(`Unit Price ($)`) > 50);
-- next query
/* Orders shipped within two days */
SELECT `Order ID`
FROM orders
WHERE `Ship Date` <= `Order Date` + INTERVAL 2 DAY;
-- next query
# Orders that are not cancelled and not shipped to the North
SELECT `Order ID`, `Status`, `Total Amount ($)` FROM orders WHERE `Status` NOT LIKE 'C%' AND NOT (`Ship Region` <=> 'North');
-- next query
SELECT t.`Test Year`, s.`County`, ROUND(AVG(t.`Avg Score (Math)`)) AS avg_math
FROM `SAT Scores` t JOIN schools s ON s.`School ID` = t.`School ID`
GROUP BY t.`Test Year`, s.`County`
ORDER BY t.`Test Year`, avg_math DESC;
-- next query
SELECT `Order ID`, TRUNCATE(`Total Amount ($)`, 0) AS whole_dollars, `Total Amount ($)` DIV 10 AS tens, MOD(`Order ID`, 2) AS parity FROM orders;
-- next query
SELECT `Customer ID`, CAST(`First Name` AS CHAR(10) CHARACTER SET utf8mb4) AS short_name FROM customers;
-- next query
SELECT `Product ID`, BIT_COUNT(`Product ID`) AS bits, CONVERT(`Unit Price ($)`, CHAR) AS price_text FROM products;
-- next query
SELECT `Order ID`, UNIX_TIMESTAMP(`Order Date`) AS epoch, FROM_UNIXTIME(UNIX_TIMESTAMP(`Order Date`), '%Y') AS yr FROM orders;
-- next query
SELECT MONTHNAME(`Order Date`) AS month_name, QUARTER(`Order Date`) AS q, COUNT(*) AS n FROM orders GROUP BY MONTHNAME(`Order Date`), QUARTER(`Order Date`);
-- next query
SELECT `Order ID`, STR_TO_DATE('2023-12-31', '%Y-%m-%d') - INTERVAL 1 MONTH AS reference_day, WEEK(`Order Date`) AS week_no FROM orders;
-- next query
SELECT * FROM orders USE INDEX (`idx_customer`) WHERE `Customer ID` = 1;
-- next query
SELECT `Customer ID`, REGEXP_SUBSTR(`Email Address`, '[a-z]+') AS mailbox, REVERSE(`First Name`) AS backwards, TRIM(`Last Name`) AS last FROM customers;
-- next query
SELECT `Order ID`, ELT(QUARTER(`Order Date`), 'Winter', 'Spring', 'Summer', 'Autumn') AS season, NULLIF(`Ship Region`, 'North') AS region FROM orders;
-- next query
SELECT c.`Customer ID`, c.`First Name`, x.last_order
FROM customers c
JOIN (SELECT `Customer ID`, MAX(`Order Date`) AS last_order FROM orders GROUP BY `Customer ID`) x ON x.`Customer ID` = c.`Customer ID`
WHERE x.last_order < '2024-01-01';
-- next query
SELECT `Department`, NTH_VALUE(`Full Name`, 2) OVER (PARTITION BY `Department` ORDER BY `Salary (USD)` DESC) AS second_highest FROM employees;
-- next query
SELECT `Customer ID` FROM orders WHERE `Status` = 'Delivered'
INTERSECT
SELECT `Customer ID` FROM orders WHERE `Status` = 'Cancelled';
-- next query
SELECT CEIL(AVG(`Quantity`)) AS avg_qty, FLOOR(SUM(`Unit Price ($)`)) AS sum_price, ABS(MIN(`Discount (%)`) - 1) AS d, POW(2, 3) AS eight, SQRT(16) AS four FROM `Order Items`;
-- next query
SELECT `County`, MAX(`Open Date`) AS newest, MIN(`Open Date`) AS oldest, DATEDIFF(MAX(`Open Date`), MIN(`Open Date`)) AS span_days FROM schools GROUP BY `County`;
-- next query
SELECT 1 + 1 AS two FROM DUAL;
-- next query
SELECT DISTINCT `Ship Region`, PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY `Total Amount ($)`) OVER (PARTITION BY `Ship Region`) AS median_total FROM orders;
-- next query
SELECT `Order ID`, `Total Amount ($)`, PERCENTILE_DISC(0.9) WITHIN GROUP (ORDER BY `Total Amount ($)`) OVER () AS p90_total FROM orders ORDER BY `Total Amount ($)` DESC;
-- next query
-- Median salary per department, three ways
SELECT DISTINCT `Department`,
       PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY `Salary (USD)`) OVER (PARTITION BY `Department`) AS median_cont,
       PERCENTILE_DISC(0.5) WITHIN GROUP (ORDER BY `Salary (USD)` DESC) OVER (PARTITION BY `Department`) AS median_disc,
       MEDIAN(`Salary (USD)`) OVER (PARTITION BY `Department`) AS median_salary
FROM employees;
