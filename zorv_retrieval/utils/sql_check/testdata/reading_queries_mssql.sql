-- Reading queries in SQL Server's dialect (T-SQL), as text-to-SQL models answer questions about
-- the tables of reading_schema_mssql.sql. Each query follows a line holding only "-- next query".
-- next query
SELECT TOP 5 [School Name], [Enrollment (K-12)] FROM schools ORDER BY [Enrollment (K-12)] DESC;
-- next query
SELECT COUNT(*) FROM dbo.schools WHERE [County] = 'Alameda'
-- next query
SELECT [County], AVG(CAST([Enrollment (K-12)] AS FLOAT)) AS avg_enrollment
FROM schools
GROUP BY [County]
ORDER BY avg_enrollment DESC;
-- next query
SELECT TOP 3 [School Name],
       CAST([Free Meal Count (K-12)] AS DECIMAL(10, 4)) / NULLIF([Enrollment (K-12)], 0) AS [Eligible Free Rate (K-12)]
FROM schools
WHERE [Enrollment (K-12)] > 0
ORDER BY [Eligible Free Rate (K-12)] DESC;
-- next query
SELECT TOP 1 s.[School Name], t.[Avg Score (Math)]
FROM dbo.schools AS s
INNER JOIN dbo.[SAT Scores] AS t ON t.[School ID] = s.[School ID]
WHERE t.[Test Year] = 2022
ORDER BY t.[Avg Score (Math)] DESC;
-- next query
-- Schools whose average SAT total is above 1600
SELECT s.[School Name],
       t.[Avg Score (Math)] + t.[Avg Score (Reading)] + t.[Avg Score (Writing)] AS total_score
FROM [SAT Scores] t
JOIN schools s ON s.[School ID] = t.[School ID]
WHERE t.[Avg Score (Math)] + t.[Avg Score (Reading)] + t.[Avg Score (Writing)] > 1600;
-- next query
SELECT [District], SUM([Enrollment (K-12)]) AS total_enrollment FROM schools GROUP BY [District] HAVING SUM([Enrollment (K-12)]) > 1000;
-- next query
SELECT [School Name], YEAR([Open Date]) AS open_year FROM schools WHERE [Open Date] < '2000-01-01';
-- next query
SELECT [School Name], DATEDIFF(YEAR, [Open Date], GETDATE()) AS years_open FROM schools ORDER BY years_open DESC;
-- next query
SELECT CASE WHEN [Charter School (Y/N)] = 1 THEN 'Charter' ELSE 'Traditional' END AS school_type,
       COUNT(*) AS schools,
       ROUND(AVG(CAST([Enrollment (K-12)] AS FLOAT)), 1) AS avg_enrollment
FROM schools
GROUP BY CASE WHEN [Charter School (Y/N)] = 1 THEN 'Charter' ELSE 'Traditional' END;
-- next query
SELECT [County],
       SUM(CASE WHEN [Charter School (Y/N)] = 1 THEN 1 ELSE 0 END) AS charter_schools,
       SUM(IIF([Charter School (Y/N)] = 0, 1, 0)) AS other_schools
FROM schools
GROUP BY [County];
-- next query
SELECT [School Name], [County], [Enrollment (K-12)],
       RANK() OVER (PARTITION BY [County] ORDER BY [Enrollment (K-12)] DESC) AS county_rank
FROM schools;
-- next query
WITH ranked AS (
  SELECT [School Name], [County], [Enrollment (K-12)],
         ROW_NUMBER() OVER (PARTITION BY [County] ORDER BY [Enrollment (K-12)] DESC) AS rn
  FROM schools
)
SELECT [County], [School Name], [Enrollment (K-12)] FROM ranked WHERE rn = 1;
-- next query
SELECT [School Name] FROM schools WHERE [School ID] NOT IN (SELECT [School ID] FROM [SAT Scores]);
-- next query
SELECT s.[School Name]
FROM schools s
WHERE EXISTS (SELECT 1 FROM [SAT Scores] t WHERE t.[School ID] = s.[School ID] AND t.[Num Test Takers] > 300);
-- next query
SELECT [Test Year], AVG(CAST([Avg Score (Math)] AS DECIMAL(6, 2))) AS avg_math, AVG(CAST([Avg Score (Reading)] AS DECIMAL(6, 2))) AS avg_reading
FROM [SAT Scores]
GROUP BY [Test Year]
ORDER BY [Test Year];
-- next query
SELECT [School Name] FROM schools WHERE [School Name] LIKE '%High%' OR [School Name] LIKE N'%Prep%';
-- next query
SELECT [County], STRING_AGG([School Name], ', ') WITHIN GROUP (ORDER BY [School Name]) AS schools
FROM schools
GROUP BY [County];
-- next query
SELECT [First Name] + ' ' + [Last Name] AS [Customer Name], [Email Address]
FROM customers
WHERE [Email Address] IS NOT NULL
ORDER BY [Last Name];
-- next query
SELECT CONCAT([First Name], ' ', [Last Name]) AS full_name, [Country] FROM customers WHERE [Segment] = 'Consumer';
-- next query
SELECT [Country], COUNT(*) AS customers FROM customers GROUP BY [Country] ORDER BY customers DESC, [Country];
-- next query
SELECT FORMAT([Signup Date], 'yyyy-MM') AS signup_month, COUNT(*) AS signups
FROM customers
GROUP BY FORMAT([Signup Date], 'yyyy-MM')
ORDER BY signup_month;
-- next query
SELECT [Customer ID], JSON_VALUE([Profile (JSON)], '$.tier') AS tier, CAST(JSON_VALUE([Profile (JSON)], '$.age') AS INT) AS age
FROM customers
WHERE ISJSON([Profile (JSON)]) = 1;
-- next query
SELECT JSON_VALUE([Profile (JSON)], '$.tier') AS tier, COUNT(*) AS customers
FROM customers
GROUP BY JSON_VALUE([Profile (JSON)], '$.tier')
ORDER BY customers DESC;
-- next query
SELECT c.[First Name], tags.[value] AS tag
FROM customers c
CROSS APPLY OPENJSON(c.[Profile (JSON)], '$.tags') AS tags;
-- next query
SELECT [Customer ID], JSON_QUERY([Profile (JSON)], '$.tags') AS tags_json FROM customers;
-- next query
SELECT SUBSTRING([Email Address], CHARINDEX('@', [Email Address]) + 1, LEN([Email Address])) AS email_domain, COUNT(*) AS customers
FROM customers
WHERE [Email Address] LIKE '%@%'
GROUP BY SUBSTRING([Email Address], CHARINDEX('@', [Email Address]) + 1, LEN([Email Address]));
-- next query
SELECT [Customer ID], LEN([First Name]) AS name_length, UPPER(LEFT([Last Name], 1)) + LOWER(SUBSTRING([Last Name], 2, 50)) AS last_name FROM customers;
-- next query
SELECT [Customer ID], ISNULL([Email Address], 'no email on file') AS contact FROM customers;
-- next query
SELECT [Product Name], [Unit Price ($)] FROM products WHERE [Unit Price ($)] BETWEEN 10 AND 200 ORDER BY [Unit Price ($)] DESC;
-- next query
SELECT [Category], MIN([Unit Price ($)]) AS cheapest, MAX([Unit Price ($)]) AS dearest, COUNT(*) AS n FROM products GROUP BY [Category];
-- next query
SELECT [Set Code], [Product Name] FROM products WHERE [Set Code] LIKE 'ELE-%' ORDER BY [Set Code];
-- next query
SELECT [Product Name], [Unit Price ($)],
       [Unit Price ($)] - AVG([Unit Price ($)]) OVER (PARTITION BY [Category]) AS diff_from_category_avg
FROM products;
-- next query
SELECT [Product Name], LTRIM(RTRIM(LEFT([Product Name], CHARINDEX('(', [Product Name] + '(') - 1))) AS base_name FROM products;
-- next query
SELECT * FROM products ORDER BY [Launch Date] DESC OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY;
-- next query
SELECT [Order ID], CAST([Order Date] AS DATE) AS order_day, [Total Amount ($)] FROM orders WHERE [Status] <> 'Cancelled';
-- next query
SELECT [Status], COUNT(*) AS orders, SUM([Total Amount ($)]) AS revenue FROM orders GROUP BY [Status] ORDER BY revenue DESC;
-- next query
SELECT [Order ID], DATEDIFF(HOUR, [Order Date], [Ship Date]) AS hours_to_ship
FROM orders
WHERE [Ship Date] IS NOT NULL
ORDER BY hours_to_ship DESC;
-- next query
SELECT AVG(CAST(DATEDIFF(DAY, [Order Date], [Ship Date]) AS FLOAT)) AS avg_days_to_ship FROM orders WHERE [Ship Date] IS NOT NULL;
-- next query
SELECT FORMAT([Order Date], 'yyyy-MM') AS [month], SUM([Total Amount ($)]) AS revenue
FROM orders
GROUP BY FORMAT([Order Date], 'yyyy-MM')
ORDER BY [month];
-- next query
SELECT [Order ID], [Order Date] FROM orders WHERE [Order Date] >= DATEADD(DAY, -30, GETDATE());
-- next query
SELECT [Order ID] FROM orders WHERE [Order Date] BETWEEN '2023-01-01' AND '2023-06-30 23:59:59';
-- next query
SELECT [Order ID], DATEADD(DAY, 14, [Order Date]) AS return_deadline FROM orders WHERE [Status] = 'Delivered';
-- next query
SELECT DATENAME(WEEKDAY, [Order Date]) AS weekday, COUNT(*) AS orders
FROM orders
GROUP BY DATENAME(WEEKDAY, [Order Date]), DATEPART(WEEKDAY, [Order Date])
ORDER BY DATEPART(WEEKDAY, [Order Date]);
-- next query
SELECT c.[First Name], c.[Last Name], COUNT(o.[Order ID]) AS order_count, COALESCE(SUM(o.[Total Amount ($)]), 0) AS lifetime_value
FROM customers c
LEFT JOIN orders o ON o.[Customer ID] = c.[Customer ID]
GROUP BY c.[Customer ID], c.[First Name], c.[Last Name]
ORDER BY lifetime_value DESC;
-- next query
SELECT c.[Country], SUM(o.[Total Amount ($)]) AS revenue
FROM orders o
JOIN customers c ON c.[Customer ID] = o.[Customer ID]
WHERE o.[Status] IN ('Delivered', 'Shipped')
GROUP BY c.[Country];
-- next query
SELECT p.[Product Name], SUM(oi.[Quantity]) AS units_sold,
       SUM(oi.[Quantity] * oi.[Unit Price ($)] * (1 - oi.[Discount (%)])) AS net_revenue
FROM [Order Items] oi
JOIN products p ON p.[Product ID] = oi.[Product ID]
GROUP BY p.[Product Name]
ORDER BY net_revenue DESC;
-- next query
SELECT o.[Order ID], STRING_AGG(p.[Product Name], '; ') AS items
FROM orders o
JOIN [Order Items] oi ON oi.[Order ID] = o.[Order ID]
JOIN products p ON p.[Product ID] = oi.[Product ID]
GROUP BY o.[Order ID];
-- next query
WITH monthly AS (
  SELECT DATEFROMPARTS(YEAR([Order Date]), MONTH([Order Date]), 1) AS [month], SUM([Total Amount ($)]) AS revenue
  FROM orders
  GROUP BY DATEFROMPARTS(YEAR([Order Date]), MONTH([Order Date]), 1)
)
SELECT [month], revenue,
       revenue - LAG(revenue) OVER (ORDER BY [month]) AS change_from_previous,
       SUM(revenue) OVER (ORDER BY [month] ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS running_total
FROM monthly
ORDER BY [month];
-- next query
SELECT [Order ID], [Total Amount ($)],
       AVG([Total Amount ($)]) OVER (ORDER BY [Order Date] ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS moving_avg_3
FROM orders;
-- next query
SELECT [Customer ID], [Order ID], [Order Date],
       LEAD([Order Date]) OVER (PARTITION BY [Customer ID] ORDER BY [Order Date]) AS next_order_date
FROM orders;
-- next query
SELECT [Order ID], [Total Amount ($)], NTILE(4) OVER (ORDER BY [Total Amount ($)]) AS quartile FROM orders;
-- next query
SELECT [Order ID], [Total Amount ($)],
       PERCENT_RANK() OVER (ORDER BY [Total Amount ($)]) AS pct_rank,
       CUME_DIST() OVER (ORDER BY [Total Amount ($)]) AS cume_dist
FROM orders;
-- next query
SELECT DISTINCT [Ship Region],
       PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY [Total Amount ($)]) OVER (PARTITION BY [Ship Region]) AS median_order_value
FROM orders;
-- next query
SELECT [Ship Region], [Status], SUM([Total Amount ($)]) AS revenue
FROM orders
GROUP BY ROLLUP ([Ship Region], [Status])
ORDER BY [Ship Region], [Status];
-- next query
SELECT [Ship Region], YEAR([Order Date]) AS yr, COUNT(*) AS n
FROM orders
GROUP BY CUBE ([Ship Region], YEAR([Order Date]));
-- next query
SELECT [Ship Region], [Status], COUNT(*) AS n, GROUPING([Ship Region]) AS region_total
FROM orders
GROUP BY GROUPING SETS (([Ship Region]), ([Status]), ());
-- next query
SELECT [Ship Region], SUM([Total Amount ($)]) AS revenue FROM orders GROUP BY [Ship Region] WITH ROLLUP;
-- next query
SELECT
  SUM(CASE WHEN [Status] = 'Delivered' THEN 1 ELSE 0 END) AS delivered,
  SUM(CASE WHEN [Status] = 'Shipped' THEN 1 ELSE 0 END) AS shipped,
  SUM(CASE WHEN [Status] = 'Open' THEN 1 ELSE 0 END) AS [open],
  SUM(CASE WHEN [Status] = 'Cancelled' THEN 1 ELSE 0 END) AS cancelled
FROM orders;
-- next query
SELECT ROUND(100.0 * SUM(CASE WHEN [Status] = 'Cancelled' THEN 1 ELSE 0 END) / COUNT(*), 2) AS [Cancellation Rate (%)] FROM orders;
-- next query
SELECT [Ship Region], [Open], [Shipped], [Delivered], [Cancelled]
FROM (
  SELECT [Ship Region], [Status], [Total Amount ($)] FROM orders
) AS src
PIVOT (
  SUM([Total Amount ($)]) FOR [Status] IN ([Open], [Shipped], [Delivered], [Cancelled])
) AS pvt;
-- next query
SELECT * FROM (SELECT [Region], RIGHT([Quarter], 2) AS q, [Target (USD)] FROM [Sales Targets]) AS s
PIVOT (MAX([Target (USD)]) FOR q IN ([Q1], [Q2], [Q3], [Q4])) AS p;
-- next query
SELECT * FROM orders PIVOT (COUNT([Order ID]) FOR [Status] IN ([open], [Delivered])) AS p;
-- next query
SELECT [Region], k AS [Field], v AS [Value]
FROM (SELECT [Region], CAST([Quarter] AS NVARCHAR(20)) AS [Quarter], CAST([Target (USD)] AS NVARCHAR(20)) AS [Target] FROM [Sales Targets]) AS src
UNPIVOT (v FOR k IN ([Quarter], [Target])) AS u;
-- next query
SELECT t.[Region], t.[Quarter], t.[Target (USD)], COALESCE(SUM(o.[Total Amount ($)]), 0) AS actual,
       CASE WHEN COALESCE(SUM(o.[Total Amount ($)]), 0) >= t.[Target (USD)] THEN 'met' ELSE 'missed' END AS result
FROM [Sales Targets] t
LEFT JOIN orders o
  ON o.[Ship Region] = t.[Region]
 AND CONCAT(YEAR(o.[Order Date]), '-Q', DATEPART(QUARTER, o.[Order Date])) = t.[Quarter]
GROUP BY t.[Region], t.[Quarter], t.[Target (USD)];
-- next query
WITH chain AS (
  SELECT [Employee ID], [Full Name], [Manager ID], 1 AS depth
  FROM employees
  WHERE [Manager ID] IS NULL
  UNION ALL
  SELECT e.[Employee ID], e.[Full Name], e.[Manager ID], c.depth + 1
  FROM employees e
  JOIN chain c ON e.[Manager ID] = c.[Employee ID]
)
SELECT * FROM chain ORDER BY depth, [Full Name];
-- next query
WITH reports AS (
    SELECT [Employee ID], [Full Name], CAST([Full Name] AS NVARCHAR(500)) AS [path]
    FROM employees WHERE [Employee ID] = 1
    UNION ALL
    SELECT e.[Employee ID], e.[Full Name], CAST(r.[path] + N' > ' + e.[Full Name] AS NVARCHAR(500))
    FROM employees e JOIN reports r ON e.[Manager ID] = r.[Employee ID]
)
SELECT [path] FROM reports
OPTION (MAXRECURSION 50);
-- next query
WITH days AS (
  SELECT CAST('2023-01-01' AS DATE) AS [day]
  UNION ALL
  SELECT DATEADD(DAY, 1, [day]) FROM days WHERE [day] < '2023-01-10'
)
SELECT d.[day], COUNT(o.[Order ID]) AS orders
FROM days d
LEFT JOIN orders o ON CAST(o.[Order Date] AS DATE) = d.[day]
GROUP BY d.[day]
ORDER BY d.[day];
-- next query
SELECT e.[Full Name] AS employee, m.[Full Name] AS manager
FROM employees e
LEFT JOIN employees m ON m.[Employee ID] = e.[Manager ID];
-- next query
SELECT [Department], ROUND(AVG([Salary (USD)]), 2) AS avg_salary, MAX([Salary (USD)]) AS top_salary
FROM employees
GROUP BY [Department]
ORDER BY avg_salary DESC;
-- next query
SELECT [Full Name], [Salary (USD)] FROM employees WHERE [Salary (USD)] > (SELECT AVG([Salary (USD)]) FROM employees);
-- next query
SELECT [Full Name], [Department], [Salary (USD)],
       DENSE_RANK() OVER (PARTITION BY [Department] ORDER BY [Salary (USD)] DESC) AS salary_rank
FROM employees;
-- next query
SELECT [Full Name], [Hire Date], DATEDIFF(YEAR, [Hire Date], GETDATE()) AS years_of_service
FROM employees
WHERE [Hire Date] <= DATEADD(YEAR, -5, CAST(GETDATE() AS DATE));
-- next query
SELECT YEAR([Hire Date]) AS hire_year, COUNT(*) AS hires FROM employees GROUP BY YEAR([Hire Date]) ORDER BY hire_year;
-- next query
SELECT [Full Name], [Salary (USD)], [Salary (USD)] / SUM([Salary (USD)]) OVER () * 100 AS pct_of_payroll FROM employees;
-- next query
SELECT [Department], [Full Name],
       FIRST_VALUE([Full Name]) OVER (PARTITION BY [Department] ORDER BY [Salary (USD)] DESC) AS highest_paid,
       LAST_VALUE([Full Name]) OVER (PARTITION BY [Department] ORDER BY [Salary (USD)] DESC
                                     ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS lowest_paid
FROM employees;
-- next query
SELECT [Full Name], LEFT([Full Name], CHARINDEX(' ', [Full Name]) - 1) AS first_name FROM employees WHERE CHARINDEX(' ', [Full Name]) > 0;
-- next query
SELECT [Job Title], COUNT(*) AS n FROM employees GROUP BY [Job Title] HAVING COUNT(*) > 1;
-- next query
SELECT [Customer ID] FROM orders WHERE [Status] = 'Delivered'
INTERSECT
SELECT [Customer ID] FROM orders WHERE [Status] = 'Cancelled';
-- next query
SELECT [Customer ID] FROM customers
EXCEPT
SELECT [Customer ID] FROM orders;
-- next query
SELECT 'school' AS kind, [School Name] AS name FROM schools
UNION ALL
SELECT 'product', [Product Name] FROM products
ORDER BY kind, name;
-- next query
SELECT c.[First Name], latest.[Order Date], latest.[Total Amount ($)]
FROM customers c
OUTER APPLY (
  SELECT TOP 1 o.[Order Date], o.[Total Amount ($)]
  FROM orders o
  WHERE o.[Customer ID] = c.[Customer ID]
  ORDER BY o.[Order Date] DESC
) AS latest;
-- next query
SELECT c.[Customer ID], x.order_count
FROM customers c
CROSS APPLY (SELECT COUNT(*) AS order_count FROM orders o WHERE o.[Customer ID] = c.[Customer ID]) x
WHERE x.order_count > 0;
-- next query
SELECT * FROM (
  SELECT p.[Category], p.[Product Name], SUM(oi.[Quantity]) AS units,
         ROW_NUMBER() OVER (PARTITION BY p.[Category] ORDER BY SUM(oi.[Quantity]) DESC) AS pos
  FROM products p JOIN [Order Items] oi ON oi.[Product ID] = p.[Product ID]
  GROUP BY p.[Category], p.[Product Name]
) ranked
WHERE pos <= 2;
-- next query
SELECT [Product Name], [Unit Price ($)] FROM products ORDER BY [Unit Price ($)] OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY;
-- next query
SELECT TOP (3) WITH TIES [Product Name], [Unit Price ($)] FROM products ORDER BY [Unit Price ($)] DESC;
-- next query
SELECT COUNT(DISTINCT [Customer ID]) AS active_customers FROM orders WHERE [Order Date] >= '2023-01-01';
-- next query
SELECT [Category], ROUND(STDEV([Unit Price ($)]), 2) AS price_stddev, VARP([Unit Price ($)]) AS price_var FROM products GROUP BY [Category];
-- next query
SELECT [School Name],
       (SELECT MAX(v) FROM (VALUES (t.[Avg Score (Math)]), (t.[Avg Score (Reading)]), (t.[Avg Score (Writing)])) AS sections(v)) AS best_section
FROM schools
JOIN [SAT Scores] t ON t.[School ID] = schools.[School ID];
-- next query
SELECT [School Name], [Enrollment (K-12)] FROM schools WHERE [County] = 'Fresno' FOR JSON PATH;
-- next query
SELECT [Department],
       STUFF((SELECT ', ' + e2.[Full Name]
              FROM employees e2
              WHERE e2.[Department] = e1.[Department]
              FOR XML PATH('')), 1, 2, '') AS people
FROM employees e1
GROUP BY [Department];
-- next query
SELECT [Order ID], EOMONTH([Order Date]) AS month_end, DATEDIFF(DAY, [Order Date], EOMONTH([Order Date])) AS days_left_in_month FROM orders;
-- next query
SELECT [Order ID], FORMAT([Total Amount ($)], 'C', 'en-US') AS amount_text FROM orders;
-- next query
SELECT [Product Name], RIGHT('000000' + CAST([Product ID] AS VARCHAR(6)), 6) AS sku, REPLACE([Product Name], ' ', '_') AS slug FROM products;
-- next query
SELECT [Product Name] FROM products WHERE [Launch Date] > (SELECT MIN(CAST([Order Date] AS DATE)) FROM orders);
-- next query
WITH first_orders AS (
  SELECT [Customer ID], MIN([Order Date]) AS first_order
  FROM orders
  GROUP BY [Customer ID]
), cohort AS (
  SELECT CONCAT(YEAR(first_order), '-Q', DATEPART(QUARTER, first_order)) AS cohort_quarter, [Customer ID] FROM first_orders
)
SELECT cohort_quarter, COUNT(*) AS new_customers FROM cohort GROUP BY cohort_quarter ORDER BY cohort_quarter;
-- next query
SELECT p.[Product Name] FROM products p WHERE NOT EXISTS (SELECT 1 FROM [Order Items] oi WHERE oi.[Product ID] = p.[Product ID]);
-- next query
SELECT [Order ID],
       CASE
         WHEN [Total Amount ($)] >= 200 THEN 'large'
         WHEN [Total Amount ($)] >= 50 THEN 'medium'
         ELSE 'small'
       END AS size_band
FROM orders;
-- next query
SELECT oi.[Order ID], SUM(oi.[Quantity] * oi.[Unit Price ($)]) AS line_total, o.[Total Amount ($)]
FROM [Order Items] oi JOIN orders o ON o.[Order ID] = oi.[Order ID]
GROUP BY oi.[Order ID], o.[Total Amount ($)]
HAVING SUM(oi.[Quantity] * oi.[Unit Price ($)]) <> o.[Total Amount ($)];
-- next query
SELECT [School Name], CONVERT(VARCHAR(10), [Open Date], 103) AS opened_ddmmyyyy, CONVERT(VARCHAR(8), [Open Date], 112) AS opened_iso FROM schools;
-- next query
SELECT TOP 3 a.[School Name] AS school_a, b.[School Name] AS school_b,
       6371 * ACOS(COS(RADIANS(a.[Latitude])) * COS(RADIANS(b.[Latitude])) * COS(RADIANS(b.[Longitude]) - RADIANS(a.[Longitude]))
                   + SIN(RADIANS(a.[Latitude])) * SIN(RADIANS(b.[Latitude]))) AS km
FROM schools a JOIN schools b ON a.[School ID] < b.[School ID]
ORDER BY km;
-- next query
select [Full Name] from employees where [Department] = 'Engineering' and [Job Title] != 'CTO' order by [Hire Date] asc;
-- next query
SELECT [Order ID], CAST([Order Date] AS TIME) AS order_time, DATEPART(HOUR, [Order Date]) AS [hour] FROM orders;
-- next query
SELECT (SELECT COUNT(*) FROM schools) AS schools, (SELECT COUNT(*) FROM customers) AS customers, (SELECT COUNT(*) FROM orders) AS orders;
-- next query
SELECT [Segment], COUNT(*) AS n, ROUND(100.0 * COUNT(*) / SUM(COUNT(*)) OVER (), 1) AS share_pct FROM customers GROUP BY [Segment];
-- next query
SELECT [Product Name], [Category] FROM products
WHERE [Category] IN (SELECT [Category] FROM products GROUP BY [Category] HAVING AVG([Unit Price ($)]) > 50);
-- next query
/* Orders shipped within two days */
SELECT [Order ID]
FROM orders
WHERE [Ship Date] <= DATEADD(DAY, 2, [Order Date]);
-- next query
SELECT t.[Test Year], s.[County], ROUND(AVG(CAST(t.[Avg Score (Math)] AS FLOAT)), 0) AS avg_math
FROM [SAT Scores] t JOIN schools s ON s.[School ID] = t.[School ID]
GROUP BY t.[Test Year], s.[County]
ORDER BY t.[Test Year], avg_math DESC;
-- next query
SELECT [Store ID], [Day], [Open], [Close], DATEDIFF(MINUTE, [Open], [Close]) / 60.0 AS hours_open FROM [Store Hours];
-- next query
SELECT [Store ID], MIN([Open]) AS earliest_open, MAX([Close]) AS latest_close FROM [Store Hours] GROUP BY [Store ID];
-- next query
SELECT * FROM orders WITH (NOLOCK) WHERE [Status] = N'Open';
-- next query
SELECT o.[Order ID], c.[Country] FROM orders o (NOLOCK) JOIN customers c (NOLOCK) ON c.[Customer ID] = o.[Customer ID];
-- next query
SELECT [Order ID], TRY_CAST([Ship Region] AS INT) AS region_code, TRY_CONVERT(DATE, '2023-02-30') AS bad_date FROM orders;
-- next query
SELECT [Customer ID], DATEDIFF(DAY, [Signup Date], SYSDATETIME()) AS days_as_member, DATETRUNC(MONTH, [Signup Date]) AS signup_month FROM customers;
-- next query
SELECT [Order ID], CHOOSE(DATEPART(QUARTER, [Order Date]), 'Winter', 'Spring', 'Summer', 'Autumn') AS season FROM orders;
-- next query
SELECT value AS tag, COUNT(*) AS n FROM products CROSS APPLY STRING_SPLIT([Set Code], '-') GROUP BY value;
-- next query
SELECT COUNT_BIG(*) AS rows_total, APPROX_COUNT_DISTINCT([Customer ID]) AS approx_customers FROM orders;
-- next query
SELECT [Full Name], REPLICATE('*', CAST([Salary (USD)] / 50000 AS INT)) AS salary_bar, QUOTENAME([Department]) AS dept FROM employees;
-- next query
SELECT [Order ID], [Total Amount ($)], SUM([Total Amount ($)]) OVER (PARTITION BY YEAR([Order Date]) ORDER BY [Order Date]) AS ytd FROM orders;
-- next query
SELECT DISTINCT TOP 10 [Country] FROM customers ORDER BY [Country];
-- next query
SELECT [Customer ID], [First Name] FROM customers WHERE [First Name] COLLATE Latin1_General_CI_AI = 'ana';
-- next query
SELECT [Order ID], [Status], LAG([Status], 1, 'none') OVER (PARTITION BY [Customer ID] ORDER BY [Order Date]) AS previous_status FROM orders;
-- next query
-- Customers' first names per country, as one text (before STRING_AGG)
SELECT c.[Country],
       STUFF((SELECT ', ' + c2.[First Name]
              FROM dbo.customers AS c2
              WHERE c2.[Country] = c.[Country]
              ORDER BY c2.[First Name]
              FOR XML PATH(''), TYPE).value('.', 'NVARCHAR(MAX)'), 1, 2, '') AS first_names
FROM dbo.customers AS c
GROUP BY c.[Country];
-- next query
SELECT (SELECT [Product Name] AS name FROM products ORDER BY [Product ID] FOR XML PATH('product'), TYPE).query('/product[1]') AS first_product;
-- next query
SELECT CAST('<total>' + CAST(SUM([Total Amount ($)]) AS NVARCHAR(20)) + '</total>' AS XML).value('(/total)[1]', 'DECIMAL(12, 2)') AS total,
       CAST('<a/>' AS XML).exist('/a') AS has_a
FROM orders;
-- next query
SELECT o.[Order ID], q.season
FROM orders AS o
JOIN (VALUES (1, 'Winter'), (2, 'Spring'), (3, 'Summer'), (4, 'Autumn')) q(quarter_no, season)
  ON q.quarter_no = DATEPART(QUARTER, o.[Order Date]);
-- next query
-- The parts of each product's set code, split through XML
SELECT x.[Product ID], n.c.value('.', 'NVARCHAR(10)') AS part
FROM (SELECT [Product ID], CAST('<r><i>' + REPLACE([Set Code], '-', '</i><i>') + '</i></r>' AS XML) AS doc
      FROM products) AS x
CROSS APPLY x.doc.nodes('/r/i') n(c);
