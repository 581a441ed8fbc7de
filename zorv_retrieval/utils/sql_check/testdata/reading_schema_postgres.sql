-- Schema and a few rows for reading_queries_postgres.sql (PostgreSQL 15).
CREATE TABLE schools (
  "School ID" integer PRIMARY KEY,
  "School Name" text NOT NULL,
  "District" text,
  "County" text,
  "Enrollment (K-12)" integer,
  "Free Meal Count (K-12)" integer,
  "Open Date" date,
  "Charter School (Y/N)" integer,
  "Latitude" double precision,
  "Longitude" double precision
);
CREATE TABLE "SAT Scores" (
  "School ID" integer REFERENCES schools,
  "Test Year" integer,
  "Num Test Takers" integer,
  "Avg Score (Math)" integer,
  "Avg Score (Reading)" integer,
  "Avg Score (Writing)" integer
);
CREATE TABLE customers (
  "Customer ID" integer PRIMARY KEY,
  "First Name" text,
  "Last Name" text,
  "Email Address" text,
  "Signup Date" date,
  "Country" text,
  "Segment" text,
  "Profile (JSON)" jsonb
);
CREATE TABLE products (
  "Product ID" integer PRIMARY KEY,
  "Product Name" text,
  "Category" text,
  "Unit Price ($)" numeric(10, 2),
  "Launch Date" date,
  "Tags" text[]
);
CREATE TABLE orders (
  "Order ID" integer PRIMARY KEY,
  "Customer ID" integer REFERENCES customers,
  "Order Date" timestamp,
  "Ship Date" timestamp,
  "Status" text,
  "Total Amount ($)" numeric(12, 2),
  "Ship Region" text
);
CREATE TABLE "Order Items" (
  "Order ID" integer REFERENCES orders,
  "Product ID" integer REFERENCES products,
  "Quantity" integer,
  "Unit Price ($)" numeric(10, 2),
  "Discount (%)" numeric(5, 2)
);
CREATE TABLE employees (
  "Employee ID" integer PRIMARY KEY,
  "Full Name" text,
  "Manager ID" integer,
  "Department" text,
  "Job Title" text,
  "Salary (USD)" numeric(12, 2),
  "Hire Date" date
);
CREATE TABLE "Sales Targets" (
  "Region" text,
  "Quarter" text,
  "Target (USD)" numeric(12, 2)
);

INSERT INTO schools VALUES
  (1, 'Lincoln High', 'Alameda Unified', 'Alameda', 1820, 410, '1961-09-01', 0, 37.76, -122.24),
  (2, 'Bayview Charter', 'Oakland Unified', 'Alameda', 640, 380, '2004-08-15', 1, 37.80, -122.27),
  (3, 'Cedar Ridge Elementary', 'Fresno Unified', 'Fresno', 520, 300, '1988-08-20', 0, 36.74, -119.78),
  (4, 'Summit Prep', 'Fresno Unified', 'Fresno', 910, 120, '2011-08-10', 1, 36.80, -119.70);
INSERT INTO "SAT Scores" VALUES
  (1, 2022, 400, 560, 540, 530), (2, 2022, 120, 470, 480, 460), (4, 2022, 210, 610, 590, 600),
  (1, 2023, 420, 570, 550, 540);
INSERT INTO customers VALUES
  (1, 'Ana', 'Silva', 'ana@example.com', '2022-01-15', 'Brazil', 'Consumer', '{"tier": "gold", "age": 34, "tags": ["vip"]}'),
  (2, 'Ben', 'Okafor', 'ben@example.com', '2022-06-02', 'Nigeria', 'Corporate', '{"tier": "silver", "age": 41}'),
  (3, 'Chloe', 'Martin', NULL, '2023-03-30', 'France', 'Consumer', '{"tier": "gold", "age": 27}'),
  (4, 'Dev', 'Patel', 'dev@example.com', '2023-11-11', 'India', 'Home Office', NULL);
INSERT INTO products VALUES
  (1, 'Desk Lamp', 'Furniture', 29.99, '2021-02-01', '{lighting,home}'),
  (2, 'Office Chair', 'Furniture', 149.00, '2020-05-12', '{seating}'),
  (3, 'USB-C Cable (2 m)', 'Electronics', 9.50, '2022-09-09', '{cables,usb}'),
  (4, 'Noise-Cancelling Headphones', 'Electronics', 199.99, '2023-01-20', NULL);
INSERT INTO orders VALUES
  (101, 1, '2023-01-05 10:15', '2023-01-07 09:00', 'Delivered', 179.98, 'South'),
  (102, 2, '2023-02-14 16:40', '2023-02-20 11:30', 'Delivered', 209.49, 'West'),
  (103, 1, '2023-03-03 08:05', NULL, 'Cancelled', 9.50, 'South'),
  (104, 3, '2023-07-21 12:00', '2023-07-25 15:00', 'Shipped', 398.98, 'East'),
  (105, 4, '2024-01-02 09:30', NULL, 'Pending', 29.99, 'North');
INSERT INTO "Order Items" VALUES
  (101, 1, 1, 29.99, 0), (101, 2, 1, 149.00, 0), (102, 4, 1, 199.99, 0), (102, 3, 1, 9.50, 0),
  (103, 3, 1, 9.50, 0), (104, 4, 2, 199.99, 0.25), (105, 1, 1, 29.99, 0);
INSERT INTO employees VALUES
  (1, 'Maria Lopez', NULL, 'Executive', 'CEO', 250000, '2015-04-01'),
  (2, 'Tom Reyes', 1, 'Engineering', 'CTO', 210000, '2016-01-10'),
  (3, 'Priya Nair', 2, 'Engineering', 'Engineer', 130000, '2019-07-15'),
  (4, 'Sam Chen', 2, 'Engineering', 'Engineer', 125000, '2021-03-01'),
  (5, 'Lena Vogel', 1, 'Sales', 'Sales Lead', 98000, '2018-09-20');
INSERT INTO "Sales Targets" VALUES
  ('South', '2023-Q1', 150.00), ('West', '2023-Q1', 200.00), ('East', '2023-Q3', 300.00), ('North', '2024-Q1', 50.00);
