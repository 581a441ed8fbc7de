-- Schema and a few rows for reading_queries_oracle.sql (Oracle Database 19c and later).
CREATE TABLE schools (
  "School ID" NUMBER(10) PRIMARY KEY,
  "School Name" VARCHAR2(100) NOT NULL,
  "District" VARCHAR2(100),
  "County" VARCHAR2(50),
  "Enrollment (K-12)" NUMBER(10),
  "Free Meal Count (K-12)" NUMBER(10),
  "Open Date" DATE,
  "Charter School (Y/N)" CHAR(1),
  "Latitude" BINARY_DOUBLE,
  "Longitude" BINARY_DOUBLE
);
CREATE TABLE "SAT Scores" (
  "School ID" NUMBER(10) REFERENCES schools,
  "Test Year" NUMBER(4),
  "Num Test Takers" NUMBER(10),
  "Avg Score (Math)" NUMBER(4),
  "Avg Score (Reading)" NUMBER(4),
  "Avg Score (Writing)" NUMBER(4)
);
CREATE TABLE customers (
  "Customer ID" NUMBER(10) PRIMARY KEY,
  "First Name" VARCHAR2(50),
  "Last Name" VARCHAR2(50),
  "Email Address" VARCHAR2(100),
  "Signup Date" DATE,
  "Country" VARCHAR2(50),
  "Segment" VARCHAR2(30),
  "Profile (JSON)" VARCHAR2(4000) CHECK ("Profile (JSON)" IS JSON)
);
CREATE TABLE products (
  "Product ID" NUMBER(10) PRIMARY KEY,
  "Product Name" VARCHAR2(100),
  "Category" VARCHAR2(50),
  "Set Code" VARCHAR2(10),
  "Unit Price ($)" NUMBER(10, 2),
  "Launch Date" DATE
);
CREATE TABLE orders (
  "Order ID" NUMBER(10) PRIMARY KEY,
  "Customer ID" NUMBER(10) REFERENCES customers,
  "Order Date" TIMESTAMP,
  "Ship Date" TIMESTAMP,
  "Status" VARCHAR2(20),
  "Total Amount ($)" NUMBER(12, 2),
  "Ship Region" VARCHAR2(20)
);
CREATE TABLE "Order Items" (
  "Order ID" NUMBER(10) REFERENCES orders,
  "Product ID" NUMBER(10) REFERENCES products,
  "Quantity" NUMBER(6),
  "Unit Price ($)" NUMBER(10, 2),
  "Discount (%)" NUMBER(5, 2)
);
CREATE TABLE employees (
  "Employee ID" NUMBER(10) PRIMARY KEY,
  "Full Name" VARCHAR2(100),
  "Manager ID" NUMBER(10),
  "Department" VARCHAR2(50),
  "Job Title" VARCHAR2(50),
  "Salary (USD)" NUMBER(12, 2),
  "Hire Date" DATE
);
CREATE TABLE "Sales Targets" (
  "Region" VARCHAR2(20),
  "Quarter" VARCHAR2(10),
  "Target (USD)" NUMBER(12, 2)
);

INSERT INTO schools VALUES (1, 'Lincoln High', 'Alameda Unified', 'Alameda', 1820, 410, DATE '1961-09-01', 'N', 37.76, -122.24);
INSERT INTO schools VALUES (2, 'Bayview Charter', 'Oakland Unified', 'Alameda', 640, 380, DATE '2004-08-15', 'Y', 37.80, -122.27);
INSERT INTO customers VALUES (1, 'Ana', 'Silva', 'ana@example.com', DATE '2022-01-15', 'Brazil', 'Consumer', '{"tier": "gold", "age": 34, "tags": ["vip"]}');
INSERT INTO customers VALUES (2, 'Ben', 'Okafor', 'ben@example.com', DATE '2022-06-02', 'Nigeria', 'Corporate', '{"tier": "silver", "age": 41}');
INSERT INTO products VALUES (1, 'Desk Lamp', 'Furniture', 'FUR-01', 29.99, DATE '2021-02-01');
INSERT INTO products VALUES (2, 'USB-C Cable (2 m)', 'Electronics', 'ELE-07', 9.50, DATE '2022-09-09');
INSERT INTO orders VALUES (101, 1, TIMESTAMP '2023-01-05 10:15:00', TIMESTAMP '2023-01-07 09:00:00', 'Delivered', 29.99, 'South');
INSERT INTO orders VALUES (102, 2, TIMESTAMP '2023-02-14 16:40:00', NULL, 'Open', 9.50, 'West');
INSERT INTO "Order Items" VALUES (101, 1, 1, 29.99, 0);
INSERT INTO "Order Items" VALUES (102, 2, 1, 9.50, 0);
INSERT INTO employees VALUES (1, 'Maria Lopez', NULL, 'Executive', 'CEO', 250000, DATE '2015-04-01');
INSERT INTO employees VALUES (2, 'Tom Reyes', 1, 'Engineering', 'CTO', 210000, DATE '2016-01-10');
INSERT INTO employees VALUES (3, 'Priya Nair', 2, 'Engineering', 'Engineer', 130000, DATE '2019-07-15');
INSERT INTO "Sales Targets" VALUES ('South', '2023-Q1', 150.00);
INSERT INTO "Sales Targets" VALUES ('West', '2023-Q1', 200.00);
