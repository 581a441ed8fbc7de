-- Schema and a few rows for reading_queries_mssql.sql (SQL Server 2019 and later).
CREATE TABLE dbo.schools (
  [School ID] INT PRIMARY KEY,
  [School Name] NVARCHAR(100) NOT NULL,
  [District] NVARCHAR(100),
  [County] NVARCHAR(50),
  [Enrollment (K-12)] INT,
  [Free Meal Count (K-12)] INT,
  [Open Date] DATE,
  [Charter School (Y/N)] BIT,
  [Latitude] FLOAT,
  [Longitude] FLOAT
);
CREATE TABLE dbo.[SAT Scores] (
  [School ID] INT REFERENCES dbo.schools,
  [Test Year] INT,
  [Num Test Takers] INT,
  [Avg Score (Math)] INT,
  [Avg Score (Reading)] INT,
  [Avg Score (Writing)] INT
);
CREATE TABLE dbo.customers (
  [Customer ID] INT PRIMARY KEY,
  [First Name] NVARCHAR(50),
  [Last Name] NVARCHAR(50),
  [Email Address] NVARCHAR(100),
  [Signup Date] DATE,
  [Country] NVARCHAR(50),
  [Segment] NVARCHAR(30),
  [Profile (JSON)] NVARCHAR(MAX)
);
CREATE TABLE dbo.products (
  [Product ID] INT PRIMARY KEY,
  [Product Name] NVARCHAR(100),
  [Category] NVARCHAR(50),
  [Set Code] NVARCHAR(10),
  [Unit Price ($)] DECIMAL(10, 2),
  [Launch Date] DATE
);
CREATE TABLE dbo.orders (
  [Order ID] INT PRIMARY KEY,
  [Customer ID] INT REFERENCES dbo.customers,
  [Order Date] DATETIME2,
  [Ship Date] DATETIME2,
  [Status] NVARCHAR(20),  -- 'Open', 'Shipped', 'Delivered', 'Cancelled'
  [Total Amount ($)] DECIMAL(12, 2),
  [Ship Region] NVARCHAR(20)
);
CREATE TABLE dbo.[Order Items] (
  [Order ID] INT REFERENCES dbo.orders,
  [Product ID] INT REFERENCES dbo.products,
  [Quantity] INT,
  [Unit Price ($)] DECIMAL(10, 2),
  [Discount (%)] DECIMAL(5, 2)
);
CREATE TABLE dbo.employees (
  [Employee ID] INT PRIMARY KEY,
  [Full Name] NVARCHAR(100),
  [Manager ID] INT,
  [Department] NVARCHAR(50),
  [Job Title] NVARCHAR(50),
  [Salary (USD)] DECIMAL(12, 2),
  [Hire Date] DATE
);
CREATE TABLE dbo.[Sales Targets] (
  [Region] NVARCHAR(20),
  [Quarter] NVARCHAR(10),
  [Target (USD)] DECIMAL(12, 2)
);
CREATE TABLE dbo.[Store Hours] (
  [Store ID] INT,
  [Day] NVARCHAR(10),
  [Open] TIME,
  [Close] TIME
);

INSERT INTO dbo.schools VALUES
  (1, N'Lincoln High', N'Alameda Unified', N'Alameda', 1820, 410, '1961-09-01', 0, 37.76, -122.24),
  (2, N'Bayview Charter', N'Oakland Unified', N'Alameda', 640, 380, '2004-08-15', 1, 37.80, -122.27),
  (3, N'Cedar Ridge Elementary', N'Fresno Unified', N'Fresno', 520, 300, '1988-08-20', 0, 36.74, -119.78);
INSERT INTO dbo.customers VALUES
  (1, N'Ana', N'Silva', N'ana@example.com', '2022-01-15', N'Brazil', N'Consumer', N'{"tier": "gold", "age": 34, "tags": ["vip"]}'),
  (2, N'Ben', N'Okafor', N'ben@example.com', '2022-06-02', N'Nigeria', N'Corporate', N'{"tier": "silver", "age": 41}');
INSERT INTO dbo.products VALUES
  (1, N'Desk Lamp', N'Furniture', N'FUR-01', 29.99, '2021-02-01'),
  (2, N'USB-C Cable (2 m)', N'Electronics', N'ELE-07', 9.50, '2022-09-09');
INSERT INTO dbo.orders VALUES
  (101, 1, '2023-01-05T10:15:00', '2023-01-07T09:00:00', N'Delivered', 29.99, N'South'),
  (102, 2, '2023-02-14T16:40:00', NULL, N'Open', 9.50, N'West');
INSERT INTO dbo.[Order Items] VALUES (101, 1, 1, 29.99, 0), (102, 2, 1, 9.50, 0);
INSERT INTO dbo.employees VALUES
  (1, N'Maria Lopez', NULL, N'Executive', N'CEO', 250000, '2015-04-01'),
  (2, N'Tom Reyes', 1, N'Engineering', N'CTO', 210000, '2016-01-10'),
  (3, N'Priya Nair', 2, N'Engineering', N'Engineer', 130000, '2019-07-15');
INSERT INTO dbo.[Sales Targets] VALUES (N'South', N'2023-Q1', 150.00), (N'West', N'2023-Q1', 200.00);
INSERT INTO dbo.[Store Hours] VALUES (1, N'Monday', '09:00', '17:00'), (1, N'Saturday', '10:00', '14:00');
