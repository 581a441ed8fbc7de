-- Schema and a few rows for reading_queries_mysql.sql (MySQL 8 and MariaDB 10.11).
CREATE TABLE schools (
  `School ID` INT PRIMARY KEY,
  `School Name` VARCHAR(100) NOT NULL,
  `District` VARCHAR(100),
  `County` VARCHAR(50),
  `Enrollment (K-12)` INT,
  `Free Meal Count (K-12)` INT,
  `Open Date` DATE,
  `Charter School (Y/N)` TINYINT,
  `Latitude` DOUBLE,
  `Longitude` DOUBLE
);
CREATE TABLE `SAT Scores` (
  `School ID` INT,
  `Test Year` INT,
  `Num Test Takers` INT,
  `Avg Score (Math)` INT,
  `Avg Score (Reading)` INT,
  `Avg Score (Writing)` INT
);
CREATE TABLE customers (
  `Customer ID` INT PRIMARY KEY,
  `First Name` VARCHAR(50),
  `Last Name` VARCHAR(50),
  `Email Address` VARCHAR(100),
  `Signup Date` DATE,
  `Country` VARCHAR(50),
  `Segment` VARCHAR(30),
  `Profile (JSON)` JSON,
  `Last Update` DATETIME
);
CREATE TABLE products (
  `Product ID` INT PRIMARY KEY,
  `Product Name` VARCHAR(100),
  `Category` VARCHAR(50),
  `Set Code` VARCHAR(10),
  `Unit Price ($)` DECIMAL(10, 2),
  `Launch Date` DATE,
  `Dimensions (W;H)` VARCHAR(20)
);
CREATE TABLE orders (
  `Order ID` INT PRIMARY KEY,
  `Customer ID` INT,
  `Order Date` DATETIME,
  `Ship Date` DATETIME,
  `Status` VARCHAR(20),
  `Total Amount ($)` DECIMAL(12, 2),
  `Ship Region` VARCHAR(20),
  KEY `idx_customer` (`Customer ID`)
);
CREATE TABLE `Order Items` (
  `Order ID` INT,
  `Product ID` INT,
  `Quantity` INT,
  `Unit Price ($)` DECIMAL(10, 2),
  `Discount (%)` DECIMAL(5, 2)
);
CREATE TABLE employees (
  `Employee ID` INT PRIMARY KEY,
  `Full Name` VARCHAR(100),
  `Manager ID` INT,
  `Department` VARCHAR(50),
  `Job Title` VARCHAR(50),
  `Salary (USD)` DECIMAL(12, 2),
  `Hire Date` DATE
);
CREATE TABLE `Sales Targets` (
  `Region` VARCHAR(20),
  `Quarter` VARCHAR(10),
  `Target (USD)` DECIMAL(12, 2)
);

INSERT INTO schools VALUES
  (1, 'Lincoln High', 'Alameda Unified', 'Alameda', 1820, 410, '1961-09-01', 0, 37.76, -122.24),
  (2, 'Bayview Charter', 'Oakland Unified', 'Alameda', 640, 380, '2004-08-15', 1, 37.80, -122.27),
  (3, 'Cedar Ridge Elementary', 'Fresno Unified', 'Fresno', 520, 300, '1988-08-20', 0, 36.74, -119.78),
  (4, 'Summit Prep', 'Fresno Unified', 'Fresno', 910, 120, '2011-08-10', 1, 36.80, -119.70);
INSERT INTO `SAT Scores` VALUES
  (1, 2022, 400, 560, 540, 530), (2, 2022, 120, 470, 480, 460), (4, 2022, 210, 610, 590, 600),
  (1, 2023, 420, 570, 550, 540);
INSERT INTO customers VALUES
  (1, 'Ana', 'Silva', 'ana@example.com', '2022-01-15', 'Brazil', 'Consumer', '{"tier": "gold", "age": 34, "tags": ["vip"]}', '2024-02-01 10:00:00'),
  (2, 'Ben', 'Okafor', 'ben@example.com', '2022-06-02', 'Nigeria', 'Corporate', '{"tier": "silver", "age": 41}', '2023-12-24 18:30:00'),
  (3, 'Chloe', 'Martin', NULL, '2023-03-30', 'France', 'Consumer', '{"tier": "gold", "age": 27}', NULL),
  (4, 'Dev', 'Patel', 'dev@example.com', '2023-11-11', 'India', 'Home Office', NULL, '2024-01-05 08:15:00');
INSERT INTO products VALUES
  (1, 'Desk Lamp', 'Furniture', 'FUR-01', 29.99, '2021-02-01', '20;45'),
  (2, 'Office Chair', 'Furniture', 'FUR-02', 149.00, '2020-05-12', '60;110'),
  (3, 'USB-C Cable (2 m)', 'Electronics', 'ELE-07', 9.50, '2022-09-09', NULL),
  (4, 'Noise-Cancelling Headphones', 'Electronics', 'ELE-12', 199.99, '2023-01-20', '18;20');
INSERT INTO orders VALUES
  (101, 1, '2023-01-05 10:15:00', '2023-01-07 09:00:00', 'Delivered', 179.98, 'South'),
  (102, 2, '2023-02-14 16:40:00', '2023-02-20 11:30:00', 'Delivered', 209.49, 'West'),
  (103, 1, '2023-03-03 08:05:00', NULL, 'Cancelled', 9.50, 'South'),
  (104, 3, '2023-07-21 12:00:00', '2023-07-25 15:00:00', 'Shipped', 398.98, 'East'),
  (105, 4, '2024-01-02 09:30:00', NULL, 'Pending', 29.99, 'North');
INSERT INTO `Order Items` VALUES
  (101, 1, 1, 29.99, 0), (101, 2, 1, 149.00, 0), (102, 4, 1, 199.99, 0), (102, 3, 1, 9.50, 0),
  (103, 3, 1, 9.50, 0), (104, 4, 2, 199.99, 0.25), (105, 1, 1, 29.99, 0);
INSERT INTO employees VALUES
  (1, 'Maria Lopez', NULL, 'Executive', 'CEO', 250000, '2015-04-01'),
  (2, 'Tom Reyes', 1, 'Engineering', 'CTO', 210000, '2016-01-10'),
  (3, 'Priya Nair', 2, 'Engineering', 'Engineer', 130000, '2019-07-15'),
  (4, 'Sam Chen', 2, 'Engineering', 'Engineer', 125000, '2021-03-01'),
  (5, 'Lena Vogel', 1, 'Sales', 'Sales Lead', 98000, '2018-09-20');
INSERT INTO `Sales Targets` VALUES
  ('South', '2023-Q1', 150.00), ('West', '2023-Q1', 200.00), ('East', '2023-Q3', 300.00), ('North', '2024-Q1', 50.00);
